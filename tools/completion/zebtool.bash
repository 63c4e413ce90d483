# bash completion for zebtool

# The formats zebtool decode --type takes.
_zebtool_types='wav rf64 w64 flac ogg oga opus mp3 aiff aif au snd caf raw voc paf sf mat avr mpc pvf'

_zebtool()
{
    local cur prev command i
    COMPREPLY=()
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}

    if [[ $COMP_CWORD -eq 1 ]]; then
        COMPREPLY=($(compgen -W 'encode decode info --help --version' -- "$cur"))
        return
    fi
    command=${COMP_WORDS[1]}

    case $prev in
        --output-dir)
            COMPREPLY=($(compgen -d -- "$cur"))
            return
            ;;
        --type)
            if [[ $command == encode ]]; then
                COMPREPLY=($(compgen -W 'zeb' -- "$cur"))
            else
                COMPREPLY=($(compgen -W "$_zebtool_types" -- "$cur"))
            fi
            return
            ;;
        -j|--threads)
            COMPREPLY=($(compgen -W "$(seq 1 "$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 4)")" -- "$cur"))
            return
            ;;
    esac

    # After "--" every word is a file.
    for ((i = 2; i < COMP_CWORD; i++)); do
        if [[ ${COMP_WORDS[i]} == -- ]]; then
            _zebtool_files "$command"
            return
        fi
    done

    if [[ $cur == -* ]]; then
        local options='-q --quiet -h --help'
        case $command in
            encode) options+=' -f --force -j --threads --fast --best --output-dir --type' ;;
            decode) options+=' -f --force -j --threads --output-dir --type --allow-short' ;;
            info) options+=' --json --allow-short' ;;
        esac
        COMPREPLY=($(compgen -W "$options --" -- "$cur"))
        return
    fi
    _zebtool_files "$command"
}

# The operands before the word being completed, and whether --output-dir
# came among the options (then every operand is an input). An option that
# takes a value takes the next word with it; bash splits --type=flac at
# the '=', so then the word after that. '-' is an operand.
_zebtool_operands()
{
    local i word options=1
    _zebtool_operand_count=0
    _zebtool_batch=
    for ((i = 2; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ -z $options || $word == - || $word != -* ]]; then
            ((_zebtool_operand_count++))
            continue
        fi
        case $word in
            --) options= ;;
            --output-dir=*) _zebtool_batch=1 ;;
            --output-dir|-j|--threads|--type)
                [[ $word == --output-dir ]] && _zebtool_batch=1
                ((i++))
                [[ ${COMP_WORDS[i]} == = ]] && ((i++))
                ;;
        esac
    done
}

# Streams for decode's inputs and info; decode's output is an audio file
# of a format it writes; for encode, anything (libsndfile reads many
# formats). Folders always, to walk into.
_zebtool_files()
{
    local IFS=$'\n' type
    case $1 in
        decode)
            _zebtool_operands
            if [[ -z $_zebtool_batch && $_zebtool_operand_count -eq 1 ]]; then
                COMPREPLY=()
                for type in $(IFS=' '; printf '%s\n' $_zebtool_types); do
                    COMPREPLY+=($(compgen -f -X "!*.$type" -- "$cur"))
                done
                COMPREPLY+=($(compgen -d -- "$cur"))
            else
                COMPREPLY=($(compgen -f -X '!*.zeb' -- "$cur") $(compgen -d -- "$cur"))
            fi
            ;;
        info)
            COMPREPLY=($(compgen -f -X '!*.zeb' -- "$cur") $(compgen -d -- "$cur"))
            ;;
        *)
            COMPREPLY=($(compgen -f -- "$cur"))
            ;;
    esac
    compopt -o filenames 2>/dev/null
}

complete -F _zebtool zebtool
