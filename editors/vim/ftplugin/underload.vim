" A final line end would run as a command and stop the program: Vim writes
" the file as it read it, without adding one.
if exists("b:did_ftplugin")
  finish
endif
let b:did_ftplugin = 1
setlocal nofixendofline
let b:undo_ftplugin = "setlocal fixendofline<"
