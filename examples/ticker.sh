#!/bin/sh
# A small service for the example: says hello on stdout and stderr, then exits.
echo "ticker $$ started"
echo "ticker $$ has something to say on stderr" >&2
sleep 1
echo "ticker $$ done"
