// Writes a deterministic tree for the analyzer benchmark:
//   gen_tree <dir> [entries]   (default 1,000,000 entries, a tenth directories)
// Three levels of directories; files of mixed apparent sizes, most of them
// sparse so that the tree costs little disk, some with real blocks; every
// 1000th file hard-linked into a sibling directory and every 500th entry a
// symbolic link. The same arguments always give the same tree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

uint64_t state = 0x2545F4914F6CDD1Dull;
uint64_t Next() {  // xorshift64*: fixed seed, same tree every time
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return state * 0x2545F4914F6CDD1Dull;
}

void Check(bool ok, const std::string& what) {
  if (!ok) {
    std::perror(what.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <dir> [entries]\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  const long entries = argc > 2 ? std::atol(argv[2]) : 1000000;
  const long dirs_wanted = entries / 10;
  // 10 x 100 x n directories.
  const long l1 = 10, l2 = 100;
  const long l3 = std::max(1L, (dirs_wanted - l1 - l1 * l2) / (l1 * l2));
  const long dirs = l1 + l1 * l2 + l1 * l2 * l3;
  const long files_per_dir = std::max(0L, (entries - dirs) / dirs);
  Check(::mkdir(root.c_str(), 0755) == 0, "mkdir " + root);
  std::vector<char> block(8192, 'x');
  long made = 0, previous_leaf = -1;
  std::string prev_path;
  auto fill = [&](const std::string& dir, long salt) {
    for (long f = 0; f < files_per_dir; ++f, ++made) {
      std::string p = dir + "/file" + std::to_string(f) + (f % 3 ? ".dat" : ".log");
      if (made % 500 == 499) {
        Check(::symlink("../elsewhere", p.c_str()) == 0, "symlink " + p);
        continue;
      }
      if (made % 1000 == 999 && !prev_path.empty()) {
        Check(::link(prev_path.c_str(), p.c_str()) == 0, "link " + p);
        continue;
      }
      int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      Check(fd >= 0, "open " + p);
      uint64_t r = Next();
      if (r % 50 == 0) {
        Check(::write(fd, block.data(), 512 + r % 7680) > 0, "write " + p);  // real blocks
      } else {
        off_t size = r % 10 < 6 ? static_cast<off_t>(r % 4096) : static_cast<off_t>(r % (1 << 20));
        Check(::ftruncate(fd, size) == 0, "truncate " + p);  // sparse
      }
      ::close(fd);
      if (f == 0) prev_path = p;
    }
    (void)salt;
  };
  fill(root, 0);
  for (long a = 0; a < l1; ++a) {
    std::string da = root + "/dir" + std::to_string(a);
    Check(::mkdir(da.c_str(), 0755) == 0, "mkdir " + da);
    fill(da, a);
    for (long b = 0; b < l2; ++b) {
      std::string db = da + "/sub" + std::to_string(b);
      Check(::mkdir(db.c_str(), 0755) == 0, "mkdir " + db);
      fill(db, b);
      for (long c = 0; c < l3; ++c) {
        std::string dc = db + "/leaf" + std::to_string(c);
        Check(::mkdir(dc.c_str(), 0755) == 0, "mkdir " + dc);
        fill(dc, c);
      }
    }
  }
  (void)previous_leaf;
  std::printf("%ld directories, %ld other entries\n", dirs, made);
  return 0;
}
