

command_not_found_handle() {
    echo "◆ Command '$1' not found. Asking nuvex..."
    '{nuvex_bin}' term run "$@"
    return 0
}