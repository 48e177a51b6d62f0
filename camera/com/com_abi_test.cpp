// The camera's object model is called by the system through its method tables: each method must
// sit in the slot the system's interface gives it, on every platform the model is built for.
#include <gtest/gtest.h>

#include "camera/com/com.h"
#include "camera/com/com_abi_test_table.h"
#include "camera/com/dshow.h"

namespace kvmf {
namespace {

TEST(ComSlots, EveryMethodSitsInTheSlotOfTheSystemsInterface) {
#define KV_SLOT_ROW(iface, method, slot) EXPECT_EQ(abi::slot_of(&iface::method), slot) << #iface "::" #method;
  KV_COM_UNKNOWN_SLOTS(KV_SLOT_ROW)
  KV_COM_SLOTS(KV_SLOT_ROW, KV_SLOT_ROW)
#undef KV_SLOT_ROW
}

TEST(ComSlots, TheSlotOfAMethodIsReadFromItsMemberPointer) {
  // The reading itself, on methods whose places are beyond doubt: the first and the last of a table.
  EXPECT_EQ(abi::slot_of(&IUnknown::QueryInterface), 0);
  EXPECT_EQ(abi::slot_of(&IMFAttributes::CopyAllItems), 32);
  struct Plain {
    void f() {}
  };
  EXPECT_EQ(abi::slot_of(&Plain::f), -1);
}

TEST(MediaEvent, IsAnAttributeStoreAsTheSystemsEventIs) {
  // Callers of the system's event read attributes from it through the first thirty methods after
  // IUnknown; the event's own methods follow them.
  ComPtr<IMFMediaEvent> e;
  PROPVARIANT v;
  v.vt = VT_UI4;
  v.ulVal = 7;
  ASSERT_EQ(MFCreateMediaEvent(MEStreamStarted, GUID_NULL, S_OK, &v, e.put()), S_OK);
  ComPtr<IMFAttributes> a;
  ASSERT_EQ(e->QueryInterface(IID_IMFAttributes, a.put_void()), S_OK);
  EXPECT_EQ(static_cast<IMFAttributes*>(e.get()), a.get());
  ASSERT_EQ(a->SetUINT32(MF_MT_SAMPLE_SIZE, 42), S_OK);
  UINT32 got = 0, count = 0;
  EXPECT_EQ(e->GetUINT32(MF_MT_SAMPLE_SIZE, &got), S_OK);
  EXPECT_EQ(got, 42u);
  EXPECT_EQ(a->GetCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  // The event's own answers are untouched by its attributes.
  MediaEventType type = 0;
  HRESULT status = E_FAIL;
  PROPVARIANT value;
  EXPECT_EQ(e->GetType(&type), S_OK);
  EXPECT_EQ(type, MEStreamStarted);
  EXPECT_EQ(e->GetStatus(&status), S_OK);
  EXPECT_EQ(status, S_OK);
  EXPECT_EQ(e->GetValue(&value), S_OK);
  EXPECT_EQ(value.vt, VT_UI4);
  EXPECT_EQ(value.ulVal, 7u);
  EXPECT_EQ(a->GetUINT32(MF_MT_FRAME_SIZE, &got), MF_E_ATTRIBUTENOTFOUND);
}

}  // namespace
}  // namespace kvmf
