# Shows the headers' plain comments to Doxygen as documentation: a comment block before a
# declaration documents it, a comment after code on its line documents that member, and the
# block at the top of a file describes the file. The sources themselves keep their // comments.
# With -v build=console, the file's classes are shown in a namespace of the console build's, so
# that they get pages of their own beside the graphics build's classes of the same names.
BEGIN { started = 0; seenCode = 0; wrapped = 0 }
build != "" && !wrapped && /^(class|struct) / {
    print "/// The console build's classes (KIV20_CONSOLE): a program of that build names them"
    print "/// without this namespace, in place of the graphics build's classes of the same names."
    print "namespace " build "_build {"
    wrapped = 1
}
END { if (wrapped) print "} // " build "_build" }
# With -v header=NAME, each class and struct names the header a program includes for it (the
# machine's header is installed under another folder than it lies in here).
header != "" && /^(class|struct|union) [[:alnum:]_]+ *[:{]/ {
    file = header
    sub(/.*\//, "", file)
    print "/// @headerfile " file " <" header ">"
}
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
