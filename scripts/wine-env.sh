# Sourced by the scripts that run Windows binaries: a quiet Wine that never
# asks to install its optional runtimes and needs no display.
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe="
unset DISPLAY
