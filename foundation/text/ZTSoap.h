// Names of the XML object mapping and of SOAP envelopes and faults.
#pragma once

#include "ZTXML.h"

extern ZTStringConst const tNullObject, tNumberObject, tDateObject, tIPAddrObject, tArrayElem,
    tDictionaryElem, tDictionaryKey, keyObject;
extern ZTStringConst const keySOAPEnv, keyEnvelope, keyBody, keyFault, keyFaultCode, keyFaultString, keyCode,
    keyReason, keyValue, keyText, codeClient, codeServer, codeSender, codeReceiver;
