# Sourced by the scripts that need root for a step (apt-get, dpkg, the trust
# store). as_root COMMAND...: runs COMMAND directly when this is root, else
# through sudo; without sudo it says what to do instead of failing obscurely.
as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    elif command -v sudo >/dev/null 2>&1; then
        sudo "$@"
    else
        echo "$(basename "$0"): '$1' needs root and sudo is not installed: run this as root" >&2
        return 1
    fi
}
