export AGENT_SESSION_ID="{session_id}"
alias @nuvex='{nuvex_bin} term run'
alias @n='{nuvex_bin} term run'

nuvex_preexec() {
    [[ "$1" =~ ^nuvex\ term ]] && return
    [[ "$1" =~ ^(@nuvex|@n)($|[[:space:]]) ]] && return
    ('{nuvex_bin}' term log "$1" &) 2>/dev/null
}

if [[ -z "$nuvex_preexec_installed" ]]; then
    nuvex_preexec_installed=1
    trap 'nuvex_preexec "$BASH_COMMAND"' DEBUG
fi{command_not_found_handler}