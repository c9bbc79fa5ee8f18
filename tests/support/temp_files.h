// Files with a given content for a test, in a temporary directory that
// goes away with them.
#ifndef QV_TEST_SUPPORT_TEMP_FILES_H
#define QV_TEST_SUPPORT_TEMP_FILES_H

#include "process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace qvtest {

class TempFiles {
public:
    // The path of a new file holding content.
    std::string add(const std::string &content)
    {
        const std::string path = dir_.file("file" + std::to_string(++count_));
        std::ofstream out(path, std::ios::binary);
        out << content;
        out.flush();
        EXPECT_TRUE(out.good()) << "cannot write " << path;
        return path;
    }

private:
    TempDir dir_;
    unsigned int count_ = 0;
};

} // namespace qvtest

#endif
