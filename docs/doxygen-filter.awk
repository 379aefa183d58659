# Shows the headers' plain comments to Doxygen as documentation: a comment block before a
# declaration documents it, a comment after code on its line documents that member, and the
# block at the top of a file describes the file. The sources themselves keep their // comments.
BEGIN { started = 0; seenCode = 0 }
/^[[:space:]]*\/\/ ---- .* ----[[:space:]]*$/ { print ""; next }          # section rules
/^[[:space:]]*\/\/ clang-format/ { print ""; next }
/^[[:space:]]*\/\// {
    line = $0
    sub(/\/\//, "///", line)
    if (!seenCode && !started) { print "/// @file"; started = 1 }
    print line
    next
}
{
    if ($0 !~ /^[[:space:]]*$/) seenCode = 1
    line = $0
    # A comment after code (not inside a string): the member's own description.
    if (match(line, /[;{},)][[:space:]]*\/\/ /) && line !~ /"[^"]*\/\/[^"]*"/) {
        head = substr(line, 1, RSTART)
        tail = substr(line, RSTART + 1)
        sub(/\/\/ /, "///< ", tail)
        line = head tail
    }
    print line
}
