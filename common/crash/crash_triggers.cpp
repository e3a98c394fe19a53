// Crash triggers for trying the handler.
#include "common/crash/crash_handler.h"

// The checked printf of the C run time (declared by its headers only in checked builds).
extern "C" int __printf_chk(int flag, const char* format, ...);

// The base's destructor reaches the pure function while the derived part is already gone. The
// classes are not local to this file and the call goes through an opaque pointer, so that the
// compiler cannot bind the call to the one override it sees.
class CvPureCallBase {
 public:
  virtual ~CvPureCallBase() {
    CvPureCallBase* volatile self = this;
    self->Reach();
  }
  virtual void Pure() = 0;
  __attribute__((noinline)) void Reach() { Pure(); }
};

class CvPureCallDerived : public CvPureCallBase {
 public:
  void Pure() override {}
};

void DerefZeroCrash() {
  volatile int* p = nullptr;
  *p = 0;
}

void InvalidParamCrash() {
  // The checked printf refuses "%n" in a writable format: the run time's check ends the process.
  char format[] = "%n";
  int count = 0;
  __printf_chk(1, format, &count);
}

void PureCallCrash() {
  CvPureCallBase* p = new CvPureCallDerived();
  delete p;
}
