" Vim syntax file
" Language:	Underload and Underlambda (zorp runs both with the same commands)
" Filenames:	*.ul
"
" Outside parentheses every character is a command: one of the eight, or an
" error that stops the run (a space as well; a line end too, which Vim
" cannot show, so ftplugin/underload.vim keeps Vim from adding one at the
" end of the file). Between matching parentheses is a quote, its nested
" quotes inside it; a ")" with no "(" before it is an error.
if exists("b:current_syntax")
  finish
endif

" Defined first, so that every other item wins where it matches.
syn match underloadError /./
syn match underloadCommand /[~:!*a^S]/
syn region underloadQuote matchgroup=underloadParen start=/(/ end=/)/ contains=underloadQuote

hi def link underloadError Error
hi def link underloadCommand Statement
hi def link underloadParen Delimiter
hi def link underloadQuote String

let b:current_syntax = "underload"
