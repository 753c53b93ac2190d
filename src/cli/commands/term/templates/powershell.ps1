$env:AGENT_SESSION_ID = "{session_id}"
function @nuvex { & '{nuvex_bin}' term run @args }
function @n { & '{nuvex_bin}' term run @args }

Set-PSReadLineKeyHandler -Chord Enter -ScriptBlock {
    $line = $null
    [Microsoft.PowerShell.PSConsoleReadLine]::GetBufferState([ref]$line, [ref]$null)
    if ($line -notmatch '^nuvex term' -and $line -notmatch '^(@nuvex|@n)($|\s)') {
        Start-Job -ScriptBlock { & '{nuvex_bin}' term log $using:line } | Out-Null
    }
    [Microsoft.PowerShell.PSConsoleReadLine]::AcceptLine()
}