#!/usr/bin/env bash
# What Doxygen does not warn about in the API reference it made, checked in its pages: every
# class page shows the include a program writes (<kiv20/...>, never a path of the source tree),
# comes from one header (the two builds' classes of one name are not merged), and has a
# description; no declaration carries its attributes or a type twice (a garbled entry).
# Usage: check-reference.sh HTML_DIR. Prints each fault and fails when there is one.
set -u
html=${1:?usage: check-reference.sh HTML_DIR}
status=0
fault() {
  echo "docs: $1"
  status=1
}
for page in "$html"/class*.html "$html"/struct*.html "$html"/union*.html; do
  case $page in *-members.html | */classes.html) continue ;; esac
  [ -e "$page" ] || continue
  name=$(basename "$page" .html)
  include=$(grep -o '#include &lt;<a[^>]*>[^<]*' "$page" | sed 's/.*>//')
  if [ -n "$include" ] && [[ ! $include =~ ^kiv20/ ]]; then
    fault "$name shows #include <$include>, not <kiv20/...>"
  fi
  headers=$(sed -n '/generated from the following file/,/<\/ul>/p' "$page" | grep -c '<li>')
  [ "$headers" -le 1 ] || fault "$name is made of $headers headers' classes of one name"
  grep -q 'Detailed Description' "$page" || fault "$name has no description"
done
for page in "$html"/*.html; do
  case $page in *_source.html) continue ;; esac # the headers as they are
  grep -q '__attribute__' "$page" && fault "$(basename "$page") shows an __attribute__"
  if grep -o 'class="memItemLeft"[^>]*>[^<]*' "$page" | sed 's/.*>//' |
      grep -Eq '(^|[^[:alnum:]_])([[:alpha:]_][[:alnum:]_]*)&#160;\2(&#160;|$)|\b(\w+) \4\b'; then
    fault "$(basename "$page") has an entry with its type twice"
  fi
done
exit $status
