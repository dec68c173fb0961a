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
