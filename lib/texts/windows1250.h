#pragma once

// Windows-1250, the single-byte code page of the record files and of the instrument's texts.

class QTextCodec;

// Qt's codec for it. Raises std::runtime_error where the build has none: no other code page gives
// the same bytes, so a record is never written or read, nor a text shown, in another one.
QTextCodec& Windows1250();
