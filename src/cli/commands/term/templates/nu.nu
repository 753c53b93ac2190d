$env.AGENT_SESSION_ID = "{session_id}"
def --wrapped @nuvex [...args] { run-external "{nuvex_bin}" "term" "run" ...$args }
def --wrapped @n [...args] { run-external "{nuvex_bin}" "term" "run" ...$args }

if (($env | get -o NUVEX_NU_PREEXEC_INSTALLED | default false) != true) {
    $env.NUVEX_NU_PREEXEC_INSTALLED = true
    $env.config.hooks.pre_execution = (
        $env.config.hooks.pre_execution
        | append {||
            let line = (commandline | str trim)
            if ($line | is-empty) {
                return
            }
            if ($line =~ '^nuvex term(\s|$)') {
                return
            }
            if ($line =~ '^(@nuvex|@n)(\s|$)') {
                return
            }
            job spawn { run-external "{nuvex_bin}" "term" "log" $line | complete | ignore } | ignore
        }
    )
}
{command_not_found_handler}