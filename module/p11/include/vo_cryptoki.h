// The Cryptoki types of the module: the standard ones from p11-kit's header,
// and the token's own constants that the standard does not know.
#ifndef VO_CRYPTOKI_H
#define VO_CRYPTOKI_H

#include <p11-kit/pkcs11.h>

// The module speaks version 2.20 of the interface, whatever version the
// header we take the types from describes.
#define VO_CRYPTOKI_VERSION_MAJOR 2
#define VO_CRYPTOKI_VERSION_MINOR 20

// Object class of a key container: groups a key pair and its certificate.
#define CKO_KEY_CONTAINER 0x8043544EUL

// Name of the key container an object belongs to.
#define CKA_CONTAINER_NAME 0x80455053UL
// One byte: the key's index on the token, 255 when it has none.
#define CKA_KEY_INDEX 0x80455054UL
#define VO_KEY_INDEX_NONE 255

#define CKK_SSF33 0x80000021UL
#define CKK_SCB2 0x80000028UL
#define CKK_SM2 0x800000A2UL

#define CKM_SSF33_KEY_GEN 0x80000021UL
#define CKM_SSF33_CBC 0x80000023UL
#define CKM_SSF33_ECB 0x80000024UL
#define CKM_SSF33_CBC_PAD 0x80000025UL
#define CKM_SCB2_KEY_GEN 0x80000029UL
#define CKM_SCB2_CBC 0x8000002AUL
#define CKM_SCB2_ECB 0x8000002BUL
#define CKM_SCB2_CBC_PAD 0x8000002CUL

// The three mechanism numbers under which SM2 signing with SM3 is offered.
#define CKM_SM2_SM3_SIGN_1 0x00010002UL
#define CKM_SM2_SM3_SIGN_2 0x00010004UL
#define CKM_SM2_SM3_SIGN_3 0x80000002UL

// The user cancelled in the outside helper application.
#define CKR_VO_HELPER_CANCELLED 0x81000801UL
// The token gave up waiting for its confirmation button (status 6F87).
#define CKR_VO_CONFIRM_TIMEOUT 0x80466F87UL

#endif
