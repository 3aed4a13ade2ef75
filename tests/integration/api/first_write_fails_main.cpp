// The tarvel program with one difference: the first file write of its process fails with EACCES
// through the file writer's seam, as in a program folder that takes no files. The start's check of
// the program folder is that first write, so a test can see it reported even where it runs as
// root, for whom no folder's permissions refuse a write.
#include <cerrno>
#include <string>
#include <vector>

#include "app/startup.h"
#include "platform/file_write.h"

int main(int argc, char** argv) {
    const tarvel::platform::CFailFileWriteAt firstWriteFails(1, EACCES);
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return tarvel::app::Main(args);
}
