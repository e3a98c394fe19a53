// DataReport: writes an XML document to a file and uploads it, with the running program's name, a
// process guid and a revision, as an HTTP multipart form. Nothing in the patch run uses it.
//
// The upload goes to http://<host>/asset_db/datamining/auto_upload_data.php, where <host> (host or
// host:port) comes from the environment variable CV_DATA_REPORT_HOST; when it is unset or empty no
// report is made (result 0, nothing written). The document is written to "<name>.xml" in a folder
// of its own made for the call inside the temporary folder, and both are removed before the call
// returns, whatever happened.
#pragma once

#include <cstdint>

#include "common/cvcommon_api.h"
#include "common/report/xml_node.h"

// Form fields: "data_file" (the XML file), "process_name" (the executable's file name, at most 63
// characters), "process_guid" (at most 63 characters) and "revision" (decimal). The whole transfer
// may take 5 seconds, the connection 1 second. The reply is copied into reply, cut so that it and a
// terminating 0 fit reply_size.
//
// Returns the number of reply bytes received minus one; 0 when fewer than two came, when the status
// is not 2xx, when the file cannot be written or is larger than 4 MiB, and when name is not a plain
// file name (empty, ".", "..", or holding '/'), which is logged.
CVCOMMON_API int DataReport(const char* process_guid, const char* name, uint64_t revision, XmlNodeRef document,
                            char* reply, int reply_size);
