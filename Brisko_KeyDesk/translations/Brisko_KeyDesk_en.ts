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
        <source>Input password has something error!</source>
        <translation>The password entered is not valid.</translation>
    </message>
    <message>
        <source>change password time out, please re-enter your password</source>
        <translation>The USB Key waited too long for its button. Please enter your password again.</translation>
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
    <message>
        <source>Refresh</source>
        <translation>Refresh</translation>
    </message>
    <message>
        <source>ShowCert</source>
        <translation>Show Certificate</translation>
    </message>
    <message>
        <source>About</source>
        <translation>About</translation>
    </message>
    <message>
        <source>ChangePassword</source>
        <translation>Change Password</translation>
    </message>
    <message>
        <source>ChangeName</source>
        <translation>Rename</translation>
    </message>
    <message>
        <source>Cert</source>
        <translation>Certificates</translation>
    </message>
    <message>
        <source>USB Key</source>
        <translation>USB Key</translation>
    </message>
    <message>
        <source>Certificate</source>
        <translation>Certificate</translation>
    </message>
    <message>
        <source>USBKey Locked.</source>
        <translation>The USB Key is locked: no password tries are left.</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>ChangePassword Title</source>
        <translation>Change USB Key Password</translation>
    </message>
    <message>
        <source>ChangePassword Description</source>
        <translation>Enter the USB Key's current password, then the new one twice. A password has 8 to 20 letters and digits.</translation>
    </message>
    <message>
        <source>ChangePassword Description INIT</source>
        <translation>This USB Key still has its initial password. Choose a new password of 8 to 20 letters and digits and enter it twice.</translation>
    </message>
    <message>
        <source>Enter Old Password</source>
        <translation>Current password:</translation>
    </message>
    <message>
        <source>Enter New Password</source>
        <translation>New password:</translation>
    </message>
    <message>
        <source>Re-Enter New Password</source>
        <translation>New password again:</translation>
    </message>
    <message>
        <source>ChangeName Title</source>
        <translation>New name of the USB Key:</translation>
    </message>
    <message>
        <source>Change USB Key Name Successfully!</source>
        <translation>The USB Key has been renamed.</translation>
    </message>
    <message>
        <source>Change USB Key Name Failed!</source>
        <translation>The USB Key could not be renamed.</translation>
    </message>
    <message>
        <source>Version %1</source>
        <translation>Version %1</translation>
    </message>
    <message>
        <source>Certificate Details</source>
        <translation>Certificate Details</translation>
    </message>
    <message>
        <source>Subject:</source>
        <translation>Subject:</translation>
    </message>
    <message>
        <source>Issuer:</source>
        <translation>Issuer:</translation>
    </message>
    <message>
        <source>Version:</source>
        <translation>Version:</translation>
    </message>
    <message>
        <source>Serial number:</source>
        <translation>Serial number:</translation>
    </message>
    <message>
        <source>Valid from:</source>
        <translation>Valid from:</translation>
    </message>
    <message>
        <source>Valid to:</source>
        <translation>Valid to:</translation>
    </message>
    <message>
        <source>Public key:</source>
        <translation>Public key:</translation>
    </message>
    <message>
        <source>%1, %2 bits</source>
        <translation>%1, %2 bits</translation>
    </message>
    <message>
        <source>Signature algorithm:</source>
        <translation>Signature algorithm:</translation>
    </message>
    <message>
        <source>SHA-1 fingerprint:</source>
        <translation>SHA-1 fingerprint:</translation>
    </message>
    <message>
        <source>SHA-256 fingerprint:</source>
        <translation>SHA-256 fingerprint:</translation>
    </message>
    <message>
        <source>Extensions:</source>
        <translation>Extensions:</translation>
    </message>
    <message>
        <source>critical</source>
        <translation>critical</translation>
    </message>
    <message>
        <source>No display: set DISPLAY or WAYLAND_DISPLAY, or QT_QPA_PLATFORM.</source>
        <translation>No display: set DISPLAY or WAYLAND_DISPLAY, or QT_QPA_PLATFORM.</translation>
    </message>
    <message>
        <source>Rename USB Key</source>
        <translation>Rename USB Key</translation>
    </message>
    <message>
        <source>Password is too weak! Click &quot;OK&quot; to  re-enter new password.</source>
        <translation>The USB Key refused the new password as too weak. Click &quot;OK&quot; to enter another one.</translation>
    </message>
    <message>
        <source>The USB Key did not change the password.</source>
        <translation>The USB Key did not change the password.</translation>
    </message>
    <message>
        <source>The USB Key could not be reached. Check that it is plugged in, then try again.</source>
        <translation>The USB Key could not be reached. Check that it is plugged in, then try again.</translation>
    </message>
    <message>
        <source>The USB Key answered with an error and did not change the password.</source>
        <translation>The USB Key answered with an error and did not change the password.</translation>
    </message>
    <message>
        <source>Only letters (a-z, A-Z) and digits (0-9) can be typed.</source>
        <translation>Only letters (a-z, A-Z) and digits (0-9) can be typed.</translation>
    </message>
    <message>
        <source>A password has at most %1 characters.</source>
        <translation>A password has at most %1 characters.</translation>
    </message>
    <message>
        <source>A name has at most %1 bytes: a letter or digit takes 1, a Chinese character 3.</source>
        <translation>A name has at most %1 bytes: a letter or digit takes 1, a Chinese character 3.</translation>
    </message>
    <message>
        <source>Looking for USB Keys…</source>
        <translation>Looking for USB Keys…</translation>
    </message>
</context>
</TS>
