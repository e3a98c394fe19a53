// Launch tokens and the launch kinds they stand for. The configuration (patch_config.cpp) picks at
// most one parser by its mode switches; PatchApp::ParseCommandLine (launch_args.cpp) fills it from
// the launch arguments, and the page, the client start and the relaunch read it:
//
//   OrvelTokenParser   publisher launcher mode: "f0|f1|f2|f3|f4|f5|f6 tail"
//   DummyProviderMarker dummy-provider mode: no arguments at all
//   ThailandParser     region mode: a publisher token and "VEX"
//   CorvaneNFTParser   default mode with locale and region: "key&channel locale region"
//
// Tokens and login keys are secrets: they never go into the log whole (MaskSecret).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/text/locale.h"

class OrvelTokenParser {
 public:
  static constexpr int kBufferSize = 1024;
  static constexpr int kHeadFields = 7;
  static constexpr int kTailLength = 8;

  OrvelTokenParser();
  OrvelTokenParser(const OrvelTokenParser&) = delete;
  OrvelTokenParser& operator=(const OrvelTokenParser&) = delete;
  ~OrvelTokenParser();

  // Replaces the token text (cut to 1023 bytes at a whole character) and forgets the fields.
  void SetText(const char* text);
  // Splits the buffer into the seven head fields and the tail, then validates them.
  bool Parse();
  bool Validate() const;
  // Field 0..6 of the head, or 7 for the tail; empty before a successful Parse.
  const char* Field(int i) const;
  const char* Tail() const { return Field(kHeadFields); }
  // Field 2: a time value the start button compares with the current time.
  int64_t TimeField() const;
  const char* Buffer() const { return buffer_; }

 private:
  char buffer_[kBufferSize];
  const char* fields_[kHeadFields + 1];
};

class ThailandParser {
 public:
  static constexpr int kTokenSize = 2048;

  ThailandParser();
  ThailandParser(const ThailandParser&) = delete;
  ThailandParser& operator=(const ThailandParser&) = delete;
  virtual ~ThailandParser();

  virtual void SetRegion(const char16_t* text);
  virtual int Reserved();

  Locale locale() const { return locale_; }
  void set_locale(Locale locale) { locale_ = locale; }
  const char* token() const { return token_; }
  // Cut to 2047 bytes at a whole character.
  void SetToken(const char* text);

 protected:
  Locale locale_ = LOCALE_EN_SG;
  char token_[kTokenSize];
};

class CorvaneNFTParser : public ThailandParser {
 public:
  static constexpr int kRegionSize = 8;

  CorvaneNFTParser();
  // Keeps up to 7 characters of the text (UTF-8, whole characters).
  void SetRegion(const char16_t* text) override;
  virtual const char* GetRegion() const { return region_; }
  // The locale named by the text; ko, zh_tw, th, ind and en_sg are taken, any other known locale
  // becomes en_sg, an unknown text leaves the locale.
  void SetLocale(const char16_t* text);
  // The same for a UTF-8 text.
  void SetLocale(const char* text);
  void SetRegion(const char* text);

 private:
  char region_[kRegionSize];
};

// The dummy-provider mode: its presence alone selects the mode.
struct DummyProviderMarker {
  char unused = 0;
};

// For log lines: the first 4 characters of a secret and its length in bytes, as "abcd...(37)".
// An empty secret gives "(0)".
void MaskSecret(const char* secret, char* out, int size);
