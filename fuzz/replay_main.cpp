// Replays fuzz inputs (files, or directories of them) without libFuzzer, so that every
// build of the suite runs the seed corpus and the regression cases.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

bool replayFile(const std::string &path)
{
    FILE *file = fopen(path.c_str(), "rb");
    if (!file) {
        perror(path.c_str());
        return false;
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    fclose(file);
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return true;
}

int replay(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        perror(path.c_str());
        return -1;
    }
    if (!S_ISDIR(st.st_mode))
        return replayFile(path) ? 1 : -1;
    // The listing is closed before the first input runs: each input checks the descriptors.
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    if (!dir)
        return -1;
    while (struct dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            names.push_back(entry->d_name);
    closedir(dir);
    for (const std::string &name : names)
        if (!replayFile(path + "/" + name))
            return -1;
    return static_cast<int>(names.size());
}

}  // namespace

int main(int argc, char **argv)
{
    LLVMFuzzerInitialize(&argc, &argv);
    int total = 0;
    for (int i = 1; i < argc; i++) {
        int n = replay(argv[i]);
        if (n < 0)
            return 1;
        total += n;
    }
    fprintf(stderr, "replayed %d inputs\n", total);
    return 0;
}
