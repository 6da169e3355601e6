# The embedded page, embed.html, made from index.html: the same page, with
# the program, Run, the output and the step view in sight and the rest
# hidden, and the same ids, so that the page's code serves both. Each
# change below must find its text exactly once in index.html; configuring
# the site fails otherwise, rather than leave a part of the page in sight.
#
#   cmake -DIN=web/index.html -DOUT=site/embed.html -P web/embed.cmake
if(NOT IN OR NOT OUT)
  message(FATAL_ERROR "usage: cmake -DIN=index.html -DOUT=embed.html -P embed.cmake")
endif()
file(READ "${IN}" page)

set(changes
  "<html lang=\"en\">" "<html lang=\"en\" data-embed=\"1\">"
  "<title>zorp playground</title>" "<title>zorp: a program to try</title>"
  "<body>\n<header class=\"top\">"
  "<body class=\"embed\">
<!-- The playground for a page of its own to embed (in an iframe, with the
     program as the playground's links give it: embed.html#p=...): the same
     page as index.html, with the program, Run, the output and the step view
     in sight and the rest hidden. Its ids are those of index.html. -->
<header class=\"top\" hidden>"
  "<main>\n" "<main>\n  <h1 class=\"vh\">zorp: a program to try</h1>\n"
  "<span class=\"files\">" "<span class=\"files\" hidden>"
  "<aside class=\"ref\" aria-labelledby=\"reftitle\">" "<aside class=\"ref\" aria-labelledby=\"reftitle\" hidden>"
  "<label>Language" "<label hidden>Language"
  "<label>Debug level" "<label hidden>Debug level"
  "<label>Time limit" "<label hidden>Time limit"
  "      <button type=\"button\" id=\"share\">Share link</button>\n"
  "      <button type=\"button\" id=\"share\" hidden>Share link</button>
      <a id=\"openfull\" href=\"index.html\" target=\"_blank\" rel=\"noopener\">Open in the playground</a>\n"
  "<p class=\"help\" id=\"modehelp\">" "<p class=\"help\" id=\"modehelp\" hidden>"
  "<p class=\"help\" id=\"levelhelp\">" "<p class=\"help\" id=\"levelhelp\" hidden>"
  "<button type=\"button\" id=\"steplink\">" "<button type=\"button\" id=\"steplink\" hidden>"
  "<footer>" "<footer hidden>"
)

list(LENGTH changes n)
math(EXPR last "${n} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET changes ${i} from)
  list(GET changes ${j} to)
  string(FIND "${page}" "${from}" at)
  string(FIND "${page}" "${from}" lastat REVERSE)
  if(at EQUAL -1 OR NOT at EQUAL lastat)
    message(FATAL_ERROR "embed.cmake: not once in ${IN}: ${from}")
  endif()
  string(REPLACE "${from}" "${to}" page "${page}")
endforeach()
file(WRITE "${OUT}" "${page}")
