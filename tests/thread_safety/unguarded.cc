// Must not compile under clang's -Wthread-safety -Werror: it reads a field
// without the lock that guards it. scripts/test.sh tries it, so that an
// analysis that has gone quiet (annotations defined away, the flag lost)
// fails the run rather than passing everything.
#include "os/mutex.h"

namespace {

class Counter {
 public:
  int read() const { return count_; }  // the fault: no lock held

 private:
  mutable tessaril::os::Mutex mutex_;
  int count_ GUARDED_BY(mutex_) = 0;
};

}  // namespace

int main() { return Counter().read(); }
