#!/bin/sh
# wine_run.sh PREFIX PROGRAM [ARGUMENTS...]
# Runs a Windows program under wine in the wine prefix PREFIX, quietly:
# no debug channels, and no prompts to install Mono or Gecko.
prefix=$1
shift
export WINEPREFIX="$prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
exec wine "$@"
