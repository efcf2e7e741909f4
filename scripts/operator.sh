#!/bin/sh
# The scripted factory operator is build/bin/hwoperator; this name stays for old habits.
exec "$(dirname "$0")/../build/bin/hwoperator" "$@"
