// The smallest program that keeps a thread-local the way libc++ does
// (zero-initialized, in std::__1), and one whose initial value holds a
// pointer (TESSARIL_POINTER): the samples tests/macho/check_macho_test.py
// breaks on purpose. Linked by make-samples.sh.
namespace std {
inline namespace __1 {
#ifdef TESSARIL_POINTER
extern const char text[] = "text";
thread_local const char* depth = text;
#else
thread_local int depth;
#endif
}  // namespace __1
}  // namespace std

int main(int argc, char**) {
#ifdef TESSARIL_POINTER
  return std::depth[argc];
#else
  std::depth += argc;
  return std::depth;
#endif
}
