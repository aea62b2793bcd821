// The exchange file through which the client passes arguments to the server and reads results.
#pragma once

#include <string>
#include <string_view>

namespace tessel {

// The directory for exchange files: $TMPDIR when it is an absolute path to an existing directory
// and holds no white space or control character (the path travels verbatim in an HTTP request
// line), otherwise /tmp. Without a trailing slash.
std::string exchange_directory();

// A fresh exchange-file path: exchange_directory() + "/" + a random version-4 UUID in lower-case
// canonical form + ".pickle". The file itself is not created.
std::string new_exchange_path();

// Replaces the content of the file at path with data, creating it (mode 0600) when missing. The
// file is written in place and then cut to the new length, so no truncation of the old content
// has to reach the disk first. Throws IoError.
void write_exchange_file(const std::string& path, std::string_view data);

// The whole content of the file at path. Throws IoError.
std::string read_exchange_file(const std::string& path);

}  // namespace tessel
