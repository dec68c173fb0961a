// Entry points of the PKCS#11 module are added family by family; until then
// the library carries the runtime layer only.
