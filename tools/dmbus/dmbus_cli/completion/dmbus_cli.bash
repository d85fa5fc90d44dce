# Bash completion of dmbus_cli: its commands and options, and from the bus
# the paths below the one being typed, the functions of a call's object and
# the parameters of a set's. The look-ups ask the endpoint the command line
# names (-U), and give up after two seconds.

# The command line up to the cursor, cut at blanks only: the bus's paths and
# URIs hold ':' and '=', which bash would cut at too.
_dmbus_cli_words()
{
    local line=${COMP_LINE:0:COMP_POINT}
    read -r -a _dmbus_cli_w <<< "$line"
    [[ -z $line || $line == *[[:blank:]] ]] && _dmbus_cli_w+=("")
}

# The next element of the paths below the one typed; no space after one
# that has more below it.
_dmbus_cli_paths()
{
    local cur=$1 parent= paths
    shift
    [[ $cur == *.* ]] && parent=${cur%.*}
    paths=$("$@" -t 2 list -- "$parent" 2>/dev/null) || return
    local -A seen=()
    local p next deeper=
    while IFS= read -r p; do
        [[ $p == "$cur"* ]] || continue
        next=${p#"${parent:+$parent.}"}
        [[ $next == *.* ]] && deeper=1
        next=${parent:+$parent.}${next%%.*}
        [ -n "${seen[$next]:-}" ] && continue
        seen[$next]=1
        COMPREPLY+=("$next")
    done <<< "$paths"
    [ -z "$deeper" ] || compopt -o nospace 2>/dev/null
}

# What describe says of the object: the names of its functions, of its
# parameters that may be written (as NAME=), or of both.
_dmbus_cli_members()
{
    local what=$1 cur=$2 path=$3 kind type name rights rest
    shift 3
    while read -r kind type name rights rest; do
        name=${name%%(*}
        case $what:$kind:$rights in
        function:function:* | any:function:* | any:parameter:*) ;;
        parameter:parameter:rw) name=$name= ;;
        *) continue ;;
        esac
        [[ $name == "$cur"* ]] && COMPREPLY+=("$name")
    done < <("$@" -t 2 describe -- "$path" 2>/dev/null)
    [ "$what" != parameter ] || compopt -o nospace 2>/dev/null
}

_dmbus_cli()
{
    local _dmbus_cli_w
    _dmbus_cli_words
    local -a words=("${_dmbus_cli_w[@]}") cli=("${_dmbus_cli_w[0]}") operands=()
    local cur=${words[-1]} cmd= i end=
    COMPREPLY=()
    for ((i = 1; i < ${#words[@]} - 1; i++)); do
        local w=${words[i]}
        if [ -n "$end" ] || [[ $w != -* ]]; then
            if [ -z "$cmd" ]; then cmd=$w; else operands+=("$w"); fi
            continue
        fi
        case $w in
        --) end=1 ;;
        -U | --URI) cli+=(-U "${words[i + 1]}"); i=$((i + 1)) ;;
        --URI=*) cli+=("$w") ;;
        -t | --timeout) i=$((i + 1)) ;;
        esac
    done
    if [ ${#words[@]} -gt 2 ]; then
        case ${words[-2]} in
        -U | --URI | -t | --timeout) return ;;
        esac
    fi
    if [ -z "$end" ] && [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "-h --help -j --json -t --timeout= -U --URI= --version" -- "$cur"))
        [[ ${COMPREPLY[0]:-} == *= ]] && compopt -o nospace 2>/dev/null
        return
    fi
    local commands="get set add del call find watch setting list describe help"
    if [ -z "$cmd" ]; then
        COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        return
    fi
    case $cmd:${#operands[@]} in
    help:0) COMPREPLY=($(compgen -W "$commands" -- "$cur")) ;;
    get:0 | set:0 | add:0 | del:0 | call:0 | watch:0 | list:0 | describe:0) _dmbus_cli_paths "$cur" "${cli[@]}" ;;
    call:1) _dmbus_cli_members function "$cur" "${operands[0]}" "${cli[@]}" ;;
    describe:1) _dmbus_cli_members any "$cur" "${operands[0]}" "${cli[@]}" ;;
    set:*) [[ $cur == *=* ]] || _dmbus_cli_members parameter "$cur" "${operands[0]}" "${cli[@]}" ;;
    esac
}

complete -F _dmbus_cli dmbus_cli
