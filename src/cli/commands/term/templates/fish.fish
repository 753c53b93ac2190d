set -gx AGENT_SESSION_ID "{session_id}"
function @nuvex; {nuvex_bin} term run $argv; end
function @n; {nuvex_bin} term run $argv; end

function nuvex_preexec --on-event fish_preexec
    string match -q -r '^nuvex term' -- $argv[1]; and return
    string match -q -r '^(@nuvex|@n)($|\s)' -- $argv[1]; and return
    {nuvex_bin} term log "$argv[1]" 2>/dev/null &
end