# bash completion for rurivaz

_rurivaz()
{
    local cur=${COMP_WORDS[COMP_CWORD]} IFS=$'\n'
    COMPREPLY=()
    # Only the first operand is played.
    if [[ $COMP_CWORD -ne 1 ]]; then
        return
    fi
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W $'-h\n--help\n--version' -- "$cur"))
        return
    fi
    # Streams, and folders to walk into; the extension is what a stream
    # is usually called by, though the program does not look at it.
    COMPREPLY=($(compgen -f -X '!*.[zZ][eE][bB]' -- "$cur") $(compgen -d -- "$cur"))
    compopt -o filenames 2>/dev/null
}

complete -F _rurivaz rurivaz
