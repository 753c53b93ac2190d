

command_not_found_handler() {
    echo "◆ Command '$1' not found. Asking nuvex..."
    '{nuvex_bin}' term run "$@"
    return 0
}