// The configuration text format of Data trees: the reader's diagnostics and the writer's
// ignore-save table.
//
// The format is an indented text: one entry per line, children indented deeper than their parent,
// several nodes on one line as a chain ("a b c") or a list ("a (b, c)"), values in double quotes or
// apostrophes when they hold blanks or special bytes, "\" values spread over the following deeper
// lines, '#' comments, and one "#?" meta line at the top. Data::Load / Data::LoadFromFile read it,
// Data::Save / Data::SaveToBuffer / Data::SavePrettyValue write it (data.h).
//
// Reader diagnostics go to the log: most through K7Warning (module VALIDATOR_MODULE_SYSTEM,
// severity VALIDATOR_WARNING) as the argument of "%s"; an illegal character and the level overflow
// through K7Log. The texts are fixed; tests and tools may match them.
#pragma once

#include "common/cvcommon_api.h"

#define CV_DATA_MSG_TABS "Data stream contains tabs."
#define CV_DATA_MSG_TOKEN_TOO_LARGE "lexer token too large"
#define CV_DATA_MSG_MISSING_END_QUOTE "missing end quote"
#define CV_DATA_MSG_EXPECTING_CLOSE "Syntax error.  Expecting '%c' opened on line %d"
#define CV_DATA_MSG_EXPECTING_NEWLINE "Syntax error.  Expecting newline, got '%c'"
#define CV_DATA_MSG_META_NOT_TOP "meta data can only exist at the top level"
#define CV_DATA_MSG_ILLEGAL_CHAR "illegal character in file"
#define CV_DATA_LOG_ILLEGAL_CHAR "illegal character found reading from file : %s count : %d lookahead : %d"
#define CV_DATA_LOG_ILLEGAL_CHAR_PARENT \
  "(Parent) illegal character found reading from file : %s count : %d lookahead : %d"
#define CV_DATA_LOG_LEVEL_OVERFLOW "level overflow in line parsing!!"

// Bytes of the reader's token buffer, terminator included: a token or "\" value of 16384 bytes or
// more is refused with CV_DATA_MSG_TOKEN_TOO_LARGE.
#define CV_DATA_TOKEN_BUFFER 16384
// Entries of the reader's level stack: a document nests at most 126 indentation levels.
#define CV_DATA_LEVEL_STACK 128

// The library-wide table of top-level names (compared without case) that saves leave out. The
// library keeps the caller's array, not a copy: the names must stay alive until the table is set
// again. Count 0 (the start state) leaves nothing out.
CVCOMMON_API void SetIgnoreSaveTable(const char** names, int count);
