/* The dialog framework's whole outside interface: eight functions with C
 * linkage. The PIN functions answer 15 when the user cancelled and 0
 * otherwise; the others answer 0. The slot id selects nothing: alerts go to
 * the oldest open dialog and closing to the newest. */
#ifndef VO_PANELKIT_EXT_UI_H
#define VO_PANELKIT_EXT_UI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VO_PANELKIT_EXPORT __attribute__((visibility("default")))

/* Called on the thread that called FrmVerifyPin, with the caller's buffer
 * holding the entered PIN (no terminator added) and its length in bytes.
 * The callback ends the dialog with FrmCloseWindow or keeps it open under an
 * alert with FrmAlert; its result is not used. */
typedef int64_t (*VerifyPinCallBack)(void* args, unsigned char* pin, uint64_t length);
/* As above for FrmChangeUPin, with the old and the new PIN in the caller's
 * two buffers, each without terminator. */
typedef int64_t (*ChangeUserPinCallBack)(void* args, unsigned char* oldPin, unsigned char* newPin);

/* Buffers receive at most 20 PIN bytes; callers zero-fill them first. */
VO_PANELKIT_EXPORT int64_t FrmVerifyPin(int32_t slotId, int64_t langId, VerifyPinCallBack callback,
                                        void* args, unsigned char* userPin, uint64_t length);
VO_PANELKIT_EXPORT int64_t FrmChangeUPin(int32_t slotId, int64_t langId,
                                         ChangeUserPinCallBack callback, void* args,
                                         unsigned char* oldPin, unsigned char* newPin);
VO_PANELKIT_EXPORT int64_t FrmSetPin(int32_t slotId, int64_t langId, unsigned char* userPin);
/* Returns once FrmCloseWindow has closed the window. */
VO_PANELKIT_EXPORT int64_t FrmPressConfirm(const char* message, int32_t slotId, int64_t langId);
/* Returns at once; the window stays until FrmCloseWindow. */
VO_PANELKIT_EXPORT int64_t FrmWaitControll(const char* message, int32_t slotId, int64_t langId);
/* Returns once FrmCloseWindow has closed the window. */
VO_PANELKIT_EXPORT int64_t FrmTransInfo(int32_t slotId, int64_t langId, const char* transInfo);
/* flag 1: the PIN is locked (tries: the wrong entries that locked it);
 * flag 2: wrong PIN (tries: the tries left). */
VO_PANELKIT_EXPORT int64_t FrmAlert(int32_t slotId, int32_t flag, int32_t tries);
VO_PANELKIT_EXPORT int64_t FrmCloseWindow(int32_t slotId);

#ifdef __cplusplus
}
#endif

#endif
