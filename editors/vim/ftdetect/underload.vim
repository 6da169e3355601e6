au BufRead,BufNewFile *.ul setfiletype underload
