// An output file that never outlives its stream object: the file is removed
// when the object is destroyed, whether it was finished or abandoned.
// Opening failures set failbit as std::ofstream does; nothing throws.
#pragma once

#include <fstream>
#include <string>

namespace vantor {

class AutocleanOFStream : public std::ofstream {
public:
    explicit AutocleanOFStream(const std::string& path);
    ~AutocleanOFStream() override;

private:
    std::string path_;
};

} // namespace vantor
