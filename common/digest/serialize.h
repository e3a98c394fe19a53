// The smallest serializer interface the digest classes need: one named byte value at a time.
//
// The engine's full serialization is not part of this system; objects that can be serialized
// (CWhirlpoolHash) hand their bytes to an ISerialize through the CSerializeWrapper handle, the way
// engine code passes serializers around by value. A writing serializer reads the byte, a reading
// one may replace it.
#pragma once

class ISerialize {
 public:
  virtual ~ISerialize() = default;
  virtual void Value(const char* name, unsigned char& value) = 0;
};

template <class T>
class CSerializeWrapper {
 public:
  explicit CSerializeWrapper(T* serializer) : m_serializer(serializer) {}
  T* operator->() const { return m_serializer; }
  void Value(const char* name, unsigned char& value) { m_serializer->Value(name, value); }

 private:
  T* m_serializer;
};
