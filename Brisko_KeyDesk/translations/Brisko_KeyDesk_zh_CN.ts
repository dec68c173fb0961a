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
        <source>The USB Key refused the change: %1</source>
        <translation>USB Key 拒绝了修改：%1</translation>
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
        <source>The USB Key could not be reached: %1</source>
        <translation>无法访问 USB Key：%1</translation>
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
</context>
</TS>
