<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>KeyDesk</name>
    <message>
        <source>Lists the USB Keys and their certificates.</source>
        <translation>列出 USB Key 及其证书。</translation>
    </message>
    <message>
        <source>App Title</source>
        <translation>USB Key 管理工具</translation>
    </message>
    <message>
        <source>Show Cert Title</source>
        <translation>证书</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>关闭</translation>
    </message>
    <message>
        <source>Show Certificate Infomation</source>
        <translation>证书信息</translation>
    </message>
    <message>
        <source>SerialNumber</source>
        <translation>序列号：</translation>
    </message>
    <message>
        <source>IssuerName</source>
        <translation>颁发者：</translation>
    </message>
    <message>
        <source>SubjectName</source>
        <translation>颁发给：</translation>
    </message>
    <message>
        <source>Useful life</source>
        <translation>有效期：</translation>
    </message>
    <message>
        <source>show useful</source>
        <translation>%1 至 %2</translation>
    </message>
    <message>
        <source>There was not cert!</source>
        <translation>没有证书！</translation>
    </message>
    <message>
        <source>New password is not secure, please enter again.</source>
        <translation>新口令不够安全，请重新输入。</translation>
    </message>
    <message>
        <source>Please ensure the new USB Key password is consistent!</source>
        <translation>请确保两次输入的新 USB Key 口令一致！</translation>
    </message>
    <message>
        <source>Change USB Key password successfully!</source>
        <translation>USB Key 口令修改成功！</translation>
    </message>
    <message>
        <source>USB Key password locked.</source>
        <translation>USB Key 口令已锁定。</translation>
    </message>
    <message>
        <source>Incorrect password. <byte value="xd"/>
Now is&apos;t the last chance to try.<byte value="xd"/>
If the password is still incorrect, the token will be blocked.</source>
        <translation>口令错误。<byte value="xd"/>
这是最后一次尝试机会。<byte value="xd"/>
如果口令仍然错误，USB Key 将被锁定。</translation>
    </message>
    <message>
        <source>USB Key password is wrong, you can try %ld times.</source>
        <translation>USB Key 口令错误，您还可以尝试 %ld 次。</translation>
    </message>
    <message>
        <source>Input password has something error!</source>
        <translation>输入的口令有误！</translation>
    </message>
    <message>
        <source>change password time out, please re-enter your password</source>
        <translation>等待按键超时，请重新输入口令。</translation>
    </message>
    <message>
        <source>Cannot load the PKCS#11 module %1: %2</source>
        <translation>无法加载 PKCS#11 模块 %1：%2</translation>
    </message>
    <message>
        <source>The PKCS#11 module %1 has no C_GetFunctionList: %2</source>
        <translation>PKCS#11 模块 %1 没有 C_GetFunctionList：%2</translation>
    </message>
    <message>
        <source>C_GetFunctionList of the PKCS#11 module %1 failed: %2</source>
        <translation>PKCS#11 模块 %1 的 C_GetFunctionList 失败：%2</translation>
    </message>
    <message>
        <source>C_Initialize of the PKCS#11 module %1 failed: %2</source>
        <translation>PKCS#11 模块 %1 的 C_Initialize 失败：%2</translation>
    </message>
    <message>
        <source>The PKCS#11 module %1 has no E_GetAuxFunctionList: %2</source>
        <translation>PKCS#11 模块 %1 没有 E_GetAuxFunctionList：%2</translation>
    </message>
    <message>
        <source>E_GetAuxFunctionList of the PKCS#11 module %1 failed: %2</source>
        <translation>PKCS#11 模块 %1 的 E_GetAuxFunctionList 失败：%2</translation>
    </message>
    <message>
        <source>Refresh</source>
        <translation>刷新</translation>
    </message>
    <message>
        <source>ShowCert</source>
        <translation>查看证书</translation>
    </message>
    <message>
        <source>About</source>
        <translation>关于</translation>
    </message>
    <message>
        <source>ChangePassword</source>
        <translation>修改口令</translation>
    </message>
    <message>
        <source>ChangeName</source>
        <translation>修改名称</translation>
    </message>
    <message>
        <source>Cert</source>
        <translation>证书</translation>
    </message>
    <message>
        <source>USB Key</source>
        <translation>USB Key</translation>
    </message>
    <message>
        <source>Certificate</source>
        <translation>证书</translation>
    </message>
    <message>
        <source>USBKey Locked.</source>
        <translation>USB Key 已锁定，口令已无尝试机会。</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>确定</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>ChangePassword Title</source>
        <translation>修改 USB Key 口令</translation>
    </message>
    <message>
        <source>ChangePassword Description</source>
        <translation>请输入 USB Key 的当前口令，再输入两次新口令。口令由 8 到 20 位字母和数字组成。</translation>
    </message>
    <message>
        <source>ChangePassword Description INIT</source>
        <translation>此 USB Key 仍在使用初始口令。请设置由 8 到 20 位字母和数字组成的新口令，并输入两次。</translation>
    </message>
    <message>
        <source>Enter Old Password</source>
        <translation>当前口令：</translation>
    </message>
    <message>
        <source>Enter New Password</source>
        <translation>新口令：</translation>
    </message>
    <message>
        <source>Re-Enter New Password</source>
        <translation>确认新口令：</translation>
    </message>
    <message>
        <source>ChangeName Title</source>
        <translation>USB Key 的新名称：</translation>
    </message>
    <message>
        <source>Change USB Key Name Successfully!</source>
        <translation>USB Key 名称修改成功！</translation>
    </message>
    <message>
        <source>Change USB Key Name Failed!</source>
        <translation>USB Key 名称修改失败！</translation>
    </message>
    <message>
        <source>Version %1</source>
        <translation>版本 %1</translation>
    </message>
    <message>
        <source>Certificate Details</source>
        <translation>证书详细信息</translation>
    </message>
    <message>
        <source>Subject:</source>
        <translation>使用者：</translation>
    </message>
    <message>
        <source>Issuer:</source>
        <translation>颁发者：</translation>
    </message>
    <message>
        <source>Version:</source>
        <translation>版本：</translation>
    </message>
    <message>
        <source>Serial number:</source>
        <translation>序列号：</translation>
    </message>
    <message>
        <source>Valid from:</source>
        <translation>有效期自：</translation>
    </message>
    <message>
        <source>Valid to:</source>
        <translation>有效期至：</translation>
    </message>
    <message>
        <source>Public key:</source>
        <translation>公钥：</translation>
    </message>
    <message>
        <source>%1, %2 bits</source>
        <translation>%1，%2 位</translation>
    </message>
    <message>
        <source>Signature algorithm:</source>
        <translation>签名算法：</translation>
    </message>
    <message>
        <source>SHA-1 fingerprint:</source>
        <translation>SHA-1 指纹：</translation>
    </message>
    <message>
        <source>SHA-256 fingerprint:</source>
        <translation>SHA-256 指纹：</translation>
    </message>
    <message>
        <source>Extensions:</source>
        <translation>扩展：</translation>
    </message>
    <message>
        <source>critical</source>
        <translation>关键</translation>
    </message>
    <message>
        <source>No display: set DISPLAY or WAYLAND_DISPLAY, or QT_QPA_PLATFORM.</source>
        <translation>没有显示器：请设置 DISPLAY 或 WAYLAND_DISPLAY，或 QT_QPA_PLATFORM。</translation>
    </message>
    <message>
        <source>Rename USB Key</source>
        <translation>修改 USB Key 名称</translation>
    </message>
    <message>
        <source>Password is too weak! Click &quot;OK&quot; to  re-enter new password.</source>
        <translation>新口令强度太弱，USB Key 不接受。请点击“确定”后重新输入新口令。</translation>
    </message>
    <message>
        <source>The USB Key did not change the password.</source>
        <translation>USB Key 未能修改口令。</translation>
    </message>
    <message>
        <source>The USB Key could not be reached. Check that it is plugged in, then try again.</source>
        <translation>无法访问 USB Key。请检查它是否已插好，然后重试。</translation>
    </message>
    <message>
        <source>The USB Key answered with an error and did not change the password.</source>
        <translation>USB Key 返回了错误，未修改口令。</translation>
    </message>
    <message>
        <source>Only letters (a-z, A-Z) and digits (0-9) can be typed.</source>
        <translation>只能输入字母（a-z、A-Z）和数字（0-9）。</translation>
    </message>
    <message>
        <source>A password has at most %1 characters.</source>
        <translation>口令最多 %1 个字符。</translation>
    </message>
    <message>
        <source>A name has at most %1 bytes: a letter or digit takes 1, a Chinese character 3.</source>
        <translation>名称最多 %1 个字节：字母或数字占 1 个，汉字占 3 个。</translation>
    </message>
    <message>
        <source>Looking for USB Keys…</source>
        <translation>正在查找 USB Key……</translation>
    </message>
</context>
</TS>
