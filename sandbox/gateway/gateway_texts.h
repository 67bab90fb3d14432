// The gateway's Czech texts in Windows-1250 bytes, the character set its
// answers declare. Literals are split where a letter after a byte escape
// would otherwise be read as one more hex digit.
#pragma once

namespace kalvex::sandbox::texts {

// "Neplatné přihlašovací údaje."
inline constexpr char kBadCredentials[] =
    "Neplatn\xE9 p\xF8ihla\x9Aovac\xED \xFA"
    "daje.";
// "Text zprávy je prázdný."
inline constexpr char kEmptyText[] = "Text zpr\xE1vy je pr\xE1zdn\xFD.";
// "Neplatné číslo příjemce."
inline constexpr char kBadRecipient[] = "Neplatn\xE9 \xE8\xEDslo p\xF8\xEDjemce.";
// "Nedostatečný kredit."
inline constexpr char kNoCredit[] = "Nedostate\xE8n\xFD kredit.";
// "Zpráva s tímto ID neexistuje."
inline constexpr char kUnknownId[] = "Zpr\xE1va s t\xEDmto ID neexistuje.";
// "Chybný formát požadavku."
inline constexpr char kMalformedRequest[] =
    "Chybn\xFD form\xE1t po\x9E"
    "adavku.";
// "Neznámá akce."
inline constexpr char kUnknownAct[] = "Nezn\xE1m\xE1 akce.";
// "Zpráva nebyla doručena."
inline constexpr char kNotDelivered[] =
    "Zpr\xE1va nebyla doru\xE8"
    "ena.";
// "Zpráva přijata."
inline constexpr char kBatchAccepted[] = "Zpr\xE1va p\xF8ijata.";
// "Neplatný požadavek."
inline constexpr char kBatchInvalid[] =
    "Neplatn\xFD po\x9E"
    "adavek.";
// "Dočasná chyba, opakujte požadavek později."
inline constexpr char kBatchTemporary[] =
    "Do\xE8"
    "asn\xE1 chyba, opakujte po\x9E"
    "adavek pozd\xECji.";
// "Vnitřní chyba serveru." (plain-text body of an HTTP error)
inline constexpr char kServerError[] = "Vnit\xF8n\xED chyba serveru.";

}  // namespace kalvex::sandbox::texts
