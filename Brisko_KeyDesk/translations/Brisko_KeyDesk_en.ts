<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>KeyDesk</name>
    <message>
        <source>Lists the USB Keys and their certificates.</source>
        <translation>Lists the USB Keys and their certificates.</translation>
    </message>
    <message>
        <source>App Title</source>
        <translation>USB Key Manager</translation>
    </message>
    <message>
        <source>Show Cert Title</source>
        <translation>Certificate</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Close</translation>
    </message>
    <message>
        <source>Show Certificate Infomation</source>
        <translation>Certificate Information</translation>
    </message>
    <message>
        <source>SerialNumber</source>
        <translation>Serial number:</translation>
    </message>
    <message>
        <source>IssuerName</source>
        <translation>Issued by:</translation>
    </message>
    <message>
        <source>SubjectName</source>
        <translation>Issued to:</translation>
    </message>
    <message>
        <source>Useful life</source>
        <translation>Valid:</translation>
    </message>
    <message>
        <source>show useful</source>
        <translation>%1 to %2</translation>
    </message>
    <message>
        <source>There was not cert!</source>
        <translation>There is no certificate.</translation>
    </message>
    <message>
        <source>New password is not secure, please enter again.</source>
        <translation>The new password is not secure. Please enter another one.</translation>
    </message>
    <message>
        <source>Please ensure the new USB Key password is consistent!</source>
        <translation>The new USB Key passwords do not match. Please enter the same password twice.</translation>
    </message>
    <message>
        <source>Change USB Key password successfully!</source>
        <translation>The USB Key password has been changed.</translation>
    </message>
    <message>
        <source>USB Key password locked.</source>
        <translation>The USB Key password is locked.</translation>
    </message>
    <message>
        <source>Incorrect password. <byte value="xd"/>
Now is&apos;t the last chance to try.<byte value="xd"/>
If the password is still incorrect, the token will be blocked.</source>
        <translation>Incorrect password.<byte value="xd"/>
This is the last try.<byte value="xd"/>
If the password is wrong again, the USB Key will be locked.</translation>
    </message>
    <message>
        <source>USB Key password is wrong, you can try %ld times.</source>
        <translation>The USB Key password is wrong. %ld tries are left.</translation>
    </message>
    <message>
        <source>The USB Key refused the change: %1</source>
        <translation>The USB Key refused the change: %1</translation>
    </message>
    <message>
        <source>Input password has something error!</source>
        <translation>The password entered is not valid.</translation>
    </message>
    <message>
        <source>change password time out, please re-enter your password</source>
        <translation>The USB Key waited too long for its button. Please enter your password again.</translation>
    </message>
    <message>
        <source>The USB Key could not be reached: %1</source>
        <translation>The USB Key could not be reached: %1</translation>
    </message>
    <message>
        <source>Cannot load the PKCS#11 module %1: %2</source>
        <translation>Cannot load the PKCS#11 module %1: %2</translation>
    </message>
    <message>
        <source>The PKCS#11 module %1 has no C_GetFunctionList: %2</source>
        <translation>The PKCS#11 module %1 has no C_GetFunctionList: %2</translation>
    </message>
    <message>
        <source>C_GetFunctionList of the PKCS#11 module %1 failed: %2</source>
        <translation>C_GetFunctionList of the PKCS#11 module %1 failed: %2</translation>
    </message>
    <message>
        <source>C_Initialize of the PKCS#11 module %1 failed: %2</source>
        <translation>C_Initialize of the PKCS#11 module %1 failed: %2</translation>
    </message>
    <message>
        <source>The PKCS#11 module %1 has no E_GetAuxFunctionList: %2</source>
        <translation>The PKCS#11 module %1 has no E_GetAuxFunctionList: %2</translation>
    </message>
    <message>
        <source>E_GetAuxFunctionList of the PKCS#11 module %1 failed: %2</source>
        <translation>E_GetAuxFunctionList of the PKCS#11 module %1 failed: %2</translation>
    </message>
</context>
</TS>
