
$env.config.hooks.command_not_found = {|command_name|
    let prompt = (try { commandline | str trim } catch { $command_name })
    print $"◆ Command '($command_name)' not found. Asking nuvex..."
    run-external "{nuvex_bin}" "term" "run" $prompt | complete | ignore
    null
}