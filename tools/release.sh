#!/usr/bin/env bash
# Signs a built host with minisign and prints its update manifest.
#
#   tools/release.sh --key SECRET_KEY --version VERSION --url URL
#                    [--notes TEXT] [--date RFC3339] BUILT_HOST > latest.json
#   tools/release.sh --pubkey PUBLIC_KEY_FILE   # prints the updater's "pubkey" setting
#
# The secret key stays outside the repository; a key made with
# `minisign -G -W` signs without a password prompt. The signature
# (BUILT_HOST.minisig, prehashed) carries "version:VERSION" in its trusted
# comment, which the updater requires to match the manifest's version.
set -euo pipefail

usage() {
  sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

key="" version="" url="" notes="" date="" pubkey="" artifact=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --key) key="$2"; shift 2 ;;
    --version) version="$2"; shift 2 ;;
    --url) url="$2"; shift 2 ;;
    --notes) notes="$2"; shift 2 ;;
    --date) date="$2"; shift 2 ;;
    --pubkey) pubkey="$2"; shift 2 ;;
    -h|--help) usage ;;
    -*) echo "release.sh: unknown option $1" >&2; usage ;;
    *) artifact="$1"; shift ;;
  esac
done

if [[ -n "$pubkey" ]]; then
  base64 -w0 "$pubkey"
  echo
  exit 0
fi

[[ -n "$key" && -n "$version" && -n "$url" && -n "$artifact" ]] || usage
[[ -f "$artifact" ]] || { echo "release.sh: no such file: $artifact" >&2; exit 1; }
[[ "$url" == https://* ]] || { echo "release.sh: the url must be https" >&2; exit 1; }
[[ -n "$date" ]] || date="$(date -u +%Y-%m-%dT%H:%M:%SZ)"

comment="timestamp:$(date +%s)	file:$(basename "$artifact")	version:$version"
minisign -S -q -s "$key" -m "$artifact" -x "$artifact.minisig" -t "$comment" </dev/null

signature="$(base64 -w0 "$artifact.minisig")"
VERSION="$version" NOTES="$notes" DATE="$date" URL="$url" SIGNATURE="$signature" \
  /usr/bin/python3 -c '
import json, os
e = os.environ
print(json.dumps({
    "version": e["VERSION"],
    "notes": e["NOTES"],
    "pub_date": e["DATE"],
    "platforms": {"linux-x86_64": {"url": e["URL"], "signature": e["SIGNATURE"]}},
}, indent=2))
'
