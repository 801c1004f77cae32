# SPDX-License-Identifier: MIT
# Copies a text file with CR LF line ends, as Notepad and the console's
# `type` show it on every Windows version:
#   cmake -DINPUT=README.txt -DOUTPUT=stage/README.txt -P crlf.cmake
file(READ ${INPUT} text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT} "${text}")
