#!/usr/bin/env bash
# Installs Debian's chromium and chromium-driver when either is missing (the
# report's browser test drives them through selenium).  Needs root and apt-get.
set -euo pipefail
if command -v chromium >/dev/null 2>&1 && [ -x /usr/bin/chromedriver ]; then
    exit 0
fi
if ! command -v apt-get >/dev/null 2>&1; then
    echo "ensure_chromium: apt-get not found; install chromium and chromium-driver yourself" >&2
    exit 1
fi
sudo=""
if [ "$(id -u)" != "0" ]; then
    sudo="sudo"
fi
echo "ensure_chromium: installing chromium and chromium-driver with apt-get" >&2
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends chromium chromium-driver >/dev/null
command -v chromium >/dev/null && [ -x /usr/bin/chromedriver ]
