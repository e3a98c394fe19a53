// Out-of-line destructors of the abstract streams (their vtables live in the library).
#include "common/stream/input_stream.h"
#include "common/stream/output_stream.h"

OutputStream::~OutputStream() = default;
InputStream::~InputStream() = default;
