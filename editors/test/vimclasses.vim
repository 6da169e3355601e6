" Run as: vim -N -u NONE -i NONE -es -S editors/test/vimclasses.vim -- FILE OUT
" Writes to OUT one syntax item name for each character of FILE but the
" line ends (which Vim shows none for), as the syntax file in editors/vim
" gives it, then the file type and whether Vim would add a final line end.
set nocompatible encoding=utf-8
let &runtimepath = expand('<sfile>:p:h:h') . '/vim,' . &runtimepath
filetype plugin on
syntax on
execute 'edit ' . fnameescape(argv(0))
let s:out = []
for s:l in range(1, line('$'))
  let s:s = getline(s:l)
  let s:c = 1
  while s:c <= len(s:s)
    call add(s:out, synIDattr(synID(s:l, s:c, 0), 'name'))
    let s:c += len(strcharpart(strpart(s:s, s:c - 1), 0, 1))
  endwhile
endfor
call add(s:out, &filetype . ' fixeol=' . &fixendofline)
call writefile(s:out, argv(1))
qall!
