// The option table and what each option does while the options are read.
#include "frontend/options.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "crypto/cipher.h"
#include "crypto/extension.h"
#include "crypto/pubkey.h"
#include "crypto/random.h"
#include "frontend/misc.h"
#include "frontend/services.h"
#include "frontend/passphrase.h"
#include "frontend/startup-later.h"
#include "keymgmt/exec.h"
#include "keymgmt/export.h"
#include "keymgmt/keygen-dialog.h"
#include "keymgmt/import.h"
#include "keymgmt/keyserver.h"
#include "keymgmt/services.h"
#include "openpgp/keylist.h"
#include "openpgp/getkey-name.h"
#include "openpgp/sig-subpkt.h"
#include "openpgp/trustdb.h"
#include "runtime/convert.h"
#include "runtime/datetime.h"
#include "runtime/dotlock.h"
#include "runtime/i18n.h"
#include "runtime/iobuf.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/secmem.h"
#include "runtime/ttyio.h"

namespace ovk {

// Holds the table of option names and applies parsed options, one per call of handle_option, to
// the global `opt` or to the startup_state of the run. Commands are merged through set_command;
// other options mostly set a field, with helpers for lists, groups, notations and secrets. Options
// act in the order they are read, so a later one overrides an earlier one, and a conversion uses
// the settings in force at that moment. Aliases are rows that share a code and need no case of
// their own; the row with code 0 ends the table.
const argparse_option ovk_options[] = {
    {oHeadingCommands, nullptr, 0,
     N_("@Commands:\n ")},
    {aSign, "sign", OPTF_COMMAND, N_("|[file]|make a signature")},
    {aClearsign, "clearsign", OPTF_COMMAND, N_("|[file]|make a clear text signature")},
    {aDetachSign, "detach-sign", OPTF_COMMAND, N_("make a detached signature")},
    {aEncr, "encrypt", OPTF_COMMAND, N_("encrypt data")},
    {aEncrFiles, "encrypt-files", OPTF_COMMAND, "@"},
    {aSym, "symmetric", OPTF_COMMAND, N_("encryption only with symmetric cipher")},
    {aStore, "store", OPTF_COMMAND, "@"},
    {aDecrypt, "decrypt", OPTF_COMMAND, N_("decrypt data (default)")},
    {aDecryptFiles, "decrypt-files", OPTF_COMMAND, "@"},
    {aVerify, "verify", OPTF_COMMAND, N_("verify a signature")},
    {aVerifyFiles, "verify-files", OPTF_COMMAND, "@"},
    {aKMode, nullptr, OPTF_COMMAND, "@"},
    {aListKeys, "list-keys", OPTF_COMMAND, N_("list keys")},
    {aListKeys, "list-public-keys", OPTF_COMMAND, "@"},
    {aListKeys, "list-key", OPTF_COMMAND, "@"},
    {aListSigs, "list-sigs", OPTF_COMMAND, N_("list keys and signatures")},
    {aListSigs, "list-sig", OPTF_COMMAND, "@"},
    {aCheckKeys, "check-sigs", OPTF_COMMAND, N_("list and check key signatures")},
    {aCheckKeys, "check-sig", OPTF_COMMAND, "@"},
    {aFingerprint, "fingerprint", OPTF_COMMAND, N_("list keys and fingerprints")},
    {aListSecretKeys, "list-secret-keys", OPTF_COMMAND, N_("list secret keys")},
    {aKeygen, "gen-key", OPTF_COMMAND, N_("generate a new key pair")},
    {aDeleteKeys, "delete-keys", OPTF_COMMAND, N_("remove keys from the public keyring")},
    {aDeleteSecretKeys, "delete-secret-keys", OPTF_COMMAND, N_("remove keys from the secret keyring")},
    {aDeleteSecretAndPublicKeys, "delete-secret-and-public-keys", OPTF_COMMAND, "@"},
    {aSignKey, "sign-key", OPTF_COMMAND, N_("sign a key")},
    {aLSignKey, "lsign-key", OPTF_COMMAND, N_("sign a key locally")},
    {aEditKey, "edit-key", OPTF_COMMAND, N_("sign or edit a key")},
    {aGenRevoke, "gen-revoke", OPTF_COMMAND, N_("generate a revocation certificate")},
    {aDesigRevoke, "desig-revoke", OPTF_COMMAND, "@"},
    {aExport, "export", OPTF_COMMAND, N_("export keys")},
    {aSendKeys, "send-keys", OPTF_COMMAND, N_("export keys to a key server")},
    {aRecvKeys, "recv-keys", OPTF_COMMAND, N_("import keys from a key server")},
    {aSearchKeys, "search-keys", OPTF_COMMAND, N_("search for keys on a key server")},
    {aRefreshKeys, "refresh-keys", OPTF_COMMAND, N_("update all keys from a keyserver")},
    {aFetchKeys, "fetch-keys", OPTF_COMMAND, "@"},
    {aExportSecret, "export-secret-keys", OPTF_COMMAND, "@"},
    {aExportSecretSub, "export-secret-subkeys", OPTF_COMMAND, "@"},
    {aImport, "import", OPTF_COMMAND, N_("import/merge keys")},
    {aFastImport, "fast-import", OPTF_COMMAND, "@"},
    {aCardStatus, "card-status", OPTF_COMMAND, N_("print the card status")},
    {aCardEdit, "card-edit", OPTF_COMMAND, N_("change data on a card")},
    {aChangePIN, "change-pin", OPTF_COMMAND, N_("change a card's PIN")},
    {aListConfig, "list-config", OPTF_COMMAND, "@"},
    {aOvkConfList, "ovkconf-list", OPTF_COMMAND, "@"},
    {aOvkConfTest, "ovkconf-test", OPTF_COMMAND, "@"},
    {aListPackets, "list-packets", OPTF_COMMAND, "@"},
    {aExportOwnerTrust, "export-ownertrust", OPTF_COMMAND, "@"},
    {aImportOwnerTrust, "import-ownertrust", OPTF_COMMAND, "@"},
    {aListOwnerTrust, "list-ownertrust", OPTF_COMMAND, "@"},
    {aUpdateTrustDB, "update-trustdb", OPTF_COMMAND, N_("update the trust database")},
    {aCheckTrustDB, "check-trustdb", OPTF_COMMAND, "@"},
    {aFixTrustDB, "fix-trustdb", OPTF_COMMAND, "@"},
    {aListTrustDB, "list-trustdb", OPTF_COMMAND, "@"},
    {aDeArmor, "dearmor", OPTF_COMMAND, "@"},
    {aDeArmor, "dearmour", OPTF_COMMAND, "@"},
    {aEnArmor, "enarmor", OPTF_COMMAND, "@"},
    {aEnArmor, "enarmour", OPTF_COMMAND, "@"},
    {aPipeMode, "pipemode", OPTF_COMMAND, "@"},
    {aRebuildKeydbCaches, "rebuild-keydb-caches", OPTF_COMMAND, "@"},
    {aPrintMD, "print-md", OPTF_COMMAND, N_("|algo [files]|print message digests")},
    {aPrintMDs, "print-mds", OPTF_COMMAND, "@"},
    {aPrimegen, "gen-prime", OPTF_COMMAND, "@"},
    {aGenRandom, "gen-random", OPTF_COMMAND, "@"},
    {oHeadingOptions, nullptr, 0,
     N_("@\nOptions:\n ")},
    {oArmor, "armor", 0, N_("create ascii armored output")},
    {oArmor, "armour", 0, "@"},
    {oNoArmor, "no-armor", 0, "@"},
    {oNoArmor, "no-armour", 0, "@"},
    {oOutput, "output", OPTF_TYPE_STRING, N_("use as output file")},
    {oMaxOutput, "max-output", OPTF_TYPE_ULONG | OPTF_C_PREFIX, "@"},
    {oTextmode, "textmode", 0, N_("use canonical text mode")},
    {oTextmodeShort, nullptr, 0, "@"},
    {oNoTextmode, "no-textmode", 0, "@"},
    {oSetFilename, "set-filename", OPTF_TYPE_STRING, "@"},
    {oForYourEyesOnly, "for-your-eyes-only", 0, "@"},
    {oNoForYourEyesOnly, "no-for-your-eyes-only", 0, "@"},
    {oUseEmbeddedFilename, "use-embedded-filename", 0, "@"},
    {oNoUseEmbeddedFilename, "no-use-embedded-filename", 0, "@"},
    {oSetFilesize, "set-filesize", OPTF_TYPE_ULONG | OPTF_C_PREFIX, "@"},
    {oNoLiteral, "no-literal", 0, "@"},
    {oNotDashEscaped, "not-dash-escaped", 0, "@"},
    {oEscapeFrom, "escape-from-lines", 0, "@"},
    {oNoEscapeFrom, "no-escape-from-lines", 0, "@"},
    {oEmitVersion, "emit-version", 0, "@"},
    {oNoEmitVersion, "no-emit-version", 0, "@"},
    {oNoEmitVersion, "no-version", 0, "@"},
    {oComment, "comment", OPTF_TYPE_STRING, "@"},
    {oDefaultComment, "default-comment", 0, "@"},
    {oNoComments, "no-comments", 0, "@"},
    {oThrowKeyid, "throw-keyid", 0, "@"},
    {oThrowKeyid, "throw-keyids", 0, "@"},
    {oNoThrowKeyid, "no-throw-keyid", 0, "@"},
    {oNoThrowKeyid, "no-throw-keyids", 0, "@"},
    {oMangleDosFilenames, "mangle-dos-filenames", 0, "@"},
    {oNoMangleDosFilenames, "no-mangle-dos-filenames", 0, "@"},
    {oRFC2440Text, "rfc2440-text", 0, "@"},
    {oNoRFC2440Text, "no-rfc2440-text", 0, "@"},
    {oMultifile, "multifile", 0, "@"},
    {oRecipient, "recipient", OPTF_TYPE_STRING, N_("|NAME|encrypt for NAME")},
    {oHiddenRecipient, "hidden-recipient", OPTF_TYPE_STRING, "@"},
    {oRecipient, "remote-user", OPTF_TYPE_STRING, "@"},
    {oRecipient, "user", OPTF_TYPE_STRING, "@"},
    {oDefRecipient, "default-recipient", OPTF_TYPE_STRING, "@"},
    {oDefRecipientSelf, "default-recipient-self", 0, "@"},
    {oNoDefRecipient, "no-default-recipient", 0, "@"},
    {oEncryptTo, "encrypt-to", OPTF_TYPE_STRING, "@"},
    {oHiddenEncryptTo, "hidden-encrypt-to", OPTF_TYPE_STRING, "@"},
    {oNoEncryptTo, "no-encrypt-to", 0, "@"},
    {oLocalUser, "local-user", OPTF_TYPE_STRING, N_("use this user-id to sign or decrypt")},
    {oLocalUser, "sign-with", OPTF_TYPE_STRING, "@"},
    {oDefaultKey, "default-key", OPTF_TYPE_STRING, "@"},
    {oGroup, "group", OPTF_TYPE_STRING, "@"},
    {oUnGroup, "ungroup", OPTF_TYPE_STRING, "@"},
    {oNoGroups, "no-groups", 0, "@"},
    {oTryAllSecrets, "try-all-secrets", 0, "@"},
    {oCompress, nullptr, OPTF_TYPE_INT, N_("|N|set compress level N (0 disables)")},
    {oCipherAlgo, "cipher-algo", OPTF_TYPE_STRING, "@"},
    {oDigestAlgo, "digest-algo", OPTF_TYPE_STRING, "@"},
    {oCertDigestAlgo, "cert-digest-algo", OPTF_TYPE_STRING, "@"},
    {oCompressAlgo, "compress-algo", OPTF_TYPE_STRING, "@"},
    {oCompressAlgo, "compression-algo", OPTF_TYPE_STRING, "@"},
    {oCompressLevel, "compress-level", OPTF_TYPE_INT, "@"},
    {oBZ2CompressLevel, "bzip2-compress-level", OPTF_TYPE_INT, "@"},
    {oBZ2DecompressLowmem, "bzip2-decompress-lowmem", 0, "@"},
    {oS2KMode, "s2k-mode", OPTF_TYPE_INT, "@"},
    {oS2KDigest, "s2k-digest-algo", OPTF_TYPE_STRING, "@"},
    {oS2KCipher, "s2k-cipher-algo", OPTF_TYPE_STRING, "@"},
    {oS2KCount, "s2k-count", OPTF_TYPE_INT, "@"},
    {oSimpleSKChecksum, "simple-sk-checksum", 0, "@"},
    {oForceV3Sigs, "force-v3-sigs", 0, "@"},
    {oNoForceV3Sigs, "no-force-v3-sigs", 0, "@"},
    {oForceV4Certs, "force-v4-certs", 0, "@"},
    {oNoForceV4Certs, "no-force-v4-certs", 0, "@"},
    {oForceMDC, "force-mdc", 0, "@"},
    {oNoForceMDC, "no-force-mdc", 0, "@"},
    {oDisableMDC, "disable-mdc", 0, "@"},
    {oNoDisableMDC, "no-disable-mdc", 0, "@"},
    {oNoMDCWarn, "no-mdc-warning", 0, "@"},
    {oDisableCipherAlgo, "disable-cipher-algo", OPTF_TYPE_STRING, "@"},
    {oDisablePubkeyAlgo, "disable-pubkey-algo", OPTF_TYPE_STRING, "@"},
    {oDefaultPreferenceList, "default-preference-list", OPTF_TYPE_STRING, "@"},
    {oPersonalCipherPreferences, "personal-cipher-preferences", OPTF_TYPE_STRING, "@"},
    {oPersonalCipherPreferences, "personal-cipher-prefs", OPTF_TYPE_STRING, "@"},
    {oPersonalDigestPreferences, "personal-digest-preferences", OPTF_TYPE_STRING, "@"},
    {oPersonalDigestPreferences, "personal-digest-prefs", OPTF_TYPE_STRING, "@"},
    {oPersonalCompressPreferences, "personal-compress-preferences", OPTF_TYPE_STRING, "@"},
    {oPersonalCompressPreferences, "personal-compress-prefs", OPTF_TYPE_STRING, "@"},
    {oEnableDSA2, "enable-dsa2", 0, "@"},
    {oDisableDSA2, "disable-dsa2", 0, "@"},
    {oLoadExtension, "load-extension", OPTF_TYPE_STRING, "@"},
    {oCompressKeys, "compress-keys", 0, "@"},
    {oCompressSigs, "compress-sigs", 0, "@"},
    {oOrvik, "orvik", 0, "@"},
    {oOrvik, "no-pgp2", 0, "@"},
    {oOrvik, "no-pgp6", 0, "@"},
    {oOrvik, "no-pgp7", 0, "@"},
    {oOrvik, "no-pgp8", 0, "@"},
    {oRFC1991, "rfc1991", 0, "@"},
    {oRFC2440, "rfc2440", 0, "@"},
    {oOpenPGP, "rfc4880", 0, "@"},
    {oOpenPGP, "openpgp", 0, N_("use strict OpenPGP behavior")},
    {oPGP2, "pgp2", 0, N_("generate PGP 2.x compatible messages")},
    {oPGP6, "pgp6", 0, "@"},
    {oPGP7, "pgp7", 0, "@"},
    {oPGP8, "pgp8", 0, "@"},
    {oDefSigExpire, "default-sig-expire", OPTF_TYPE_STRING, "@"},
    {oAskSigExpire, "ask-sig-expire", 0, "@"},
    {oNoAskSigExpire, "no-ask-sig-expire", 0, "@"},
    {oDefCertExpire, "default-cert-expire", OPTF_TYPE_STRING, "@"},
    {oAskCertExpire, "ask-cert-expire", 0, "@"},
    {oNoAskCertExpire, "no-ask-cert-expire", 0, "@"},
    {oDefCertLevel, "default-cert-level", OPTF_TYPE_INT, "@"},
    {oDefCertLevel, "default-cert-check-level", OPTF_TYPE_INT, "@"},
    {oMinCertLevel, "min-cert-level", OPTF_TYPE_INT, "@"},
    {oAskCertLevel, "ask-cert-level", 0, "@"},
    {oNoAskCertLevel, "no-ask-cert-level", 0, "@"},
    {oExpert, "expert", 0, "@"},
    {oNoExpert, "no-expert", 0, "@"},
    {oSetNotation, "set-notation", OPTF_TYPE_STRING, "@"},
    {oSetNotation, "notation-data", OPTF_TYPE_STRING, "@"},
    {oSigNotation, "sig-notation", OPTF_TYPE_STRING, "@"},
    {oCertNotation, "cert-notation", OPTF_TYPE_STRING, "@"},
    {oSetPolicyURL, "set-policy-url", OPTF_TYPE_STRING, "@"},
    {oSigPolicyURL, "sig-policy-url", OPTF_TYPE_STRING, "@"},
    {oCertPolicyURL, "cert-policy-url", OPTF_TYPE_STRING, "@"},
    {oSigKeyserverURL, "sig-keyserver-url", OPTF_TYPE_STRING, "@"},
    {oShowNotation, "show-notation", 0, "@"},
    {oNoShowNotation, "no-show-notation", 0, "@"},
    {oShowPolicyURL, "show-policy-url", 0, "@"},
    {oNoShowPolicyURL, "no-show-policy-url", 0, "@"},
    {oShowPhotos, "show-photos", 0, "@"},
    {oNoShowPhotos, "no-show-photos", 0, "@"},
    {oPhotoViewer, "photo-viewer", OPTF_TYPE_STRING, "@"},
    {oAllowNonSelfsignedUID, "allow-non-selfsigned-uid", 0, "@"},
    {oNoAllowNonSelfsignedUID, "no-allow-non-selfsigned-uid", 0, "@"},
    {oAllowFreeformUID, "allow-freeform-uid", 0, "@"},
    {oNoAllowFreeformUID, "no-allow-freeform-uid", 0, "@"},
    {oNoSigCreateCheck, "no-sig-create-check", 0, "@"},
    {oTrustModel, "trust-model", OPTF_TYPE_STRING, "@"},
    {oAlwaysTrust, "always-trust", 0, "@"},
    {oForceOwnertrust, "force-ownertrust", OPTF_TYPE_STRING, "@"},
    {oCompletesNeeded, "completes-needed", OPTF_TYPE_INT, "@"},
    {oMarginalsNeeded, "marginals-needed", OPTF_TYPE_INT, "@"},
    {oMaxCertDepth, "max-cert-depth", OPTF_TYPE_INT, "@"},
    {oTrustedKey, "trusted-key", OPTF_TYPE_STRING, "@"},
    {oTrustDBName, "trustdb-name", OPTF_TYPE_STRING, "@"},
    {oNoExpensiveTrustChecks, "no-expensive-trust-checks", 0, "@"},
    {oAutoCheckTrustDB, "auto-check-trustdb", 0, "@"},
    {oNoAutoCheckTrustDB, "no-auto-check-trustdb", 0, "@"},
    {oKeyring, "keyring", OPTF_TYPE_STRING, "@"},
    {oPrimaryKeyring, "primary-keyring", OPTF_TYPE_STRING, "@"},
    {oSecretKeyring, "secret-keyring", OPTF_TYPE_STRING, "@"},
    {oNoDefKeyring, "no-default-keyring", 0, "@"},
    {oShowKeyring, "show-keyring", 0, "@"},
    {oListOptions, "list-options", OPTF_TYPE_STRING, "@"},
    {oVerifyOptions, "verify-options", OPTF_TYPE_STRING, "@"},
    {oImportOptions, "import-options", OPTF_TYPE_STRING, "@"},
    {oExportOptions, "export-options", OPTF_TYPE_STRING, "@"},
    {oWithColons, "with-colons", 0, "@"},
    {oWithKeyData, "with-key-data", 0, "@"},
    {oWithFingerprint, "with-fingerprint", 0, "@"},
    {oFastListMode, "fast-list-mode", 0, "@"},
    {oFixedListMode, "fixed-list-mode", 0, "@"},
    {oListOnly, "list-only", 0, "@"},
    {oNoSigCache, "no-sig-cache", 0, "@"},
    {oKeyidFormat, "keyid-format", OPTF_TYPE_STRING, "@"},
    {oSkipVerify, "skip-verify", 0, "@"},
    {oRequireBacksigs, "require-backsigs", 0, "@"},
    {oRequireBacksigs, "require-cross-certification", 0, "@"},
    {oNoRequireBacksigs, "no-require-backsigs", 0, "@"},
    {oNoRequireBacksigs, "no-require-cross-certification", 0, "@"},
    {oAllowMultisigVerification, "allow-multisig-verification", 0, "@"},
    {oAllowMultipleMessages, "allow-multiple-messages", 0, "@"},
    {oNoAllowMultipleMessages, "no-allow-multiple-messages", 0, "@"},
    {oIgnoreTimeConflict, "ignore-time-conflict", 0, "@"},
    {oIgnoreValidFrom, "ignore-valid-from", 0, "@"},
    {oIgnoreCrcError, "ignore-crc-error", 0, "@"},
    {oIgnoreMDCError, "ignore-mdc-error", 0, "@"},
    {oShowSessionKey, "show-session-key", 0, "@"},
    {oOverrideSessionKey, "override-session-key", OPTF_TYPE_STRING, "@"},
    {oPreservePermissions, "preserve-permissions", 0, "@"},
    {oLockOnce, "lock-once", 0, "@"},
    {oLockMultiple, "lock-multiple", 0, "@"},
    {oLockNever, "lock-never", 0, "@"},
    {oMergeOnly, "merge-only", 0, "@"},
    {oAllowSecretKeyImport, "allow-secret-key-import", 0, "@"},
    {oKeyServer, "keyserver", OPTF_TYPE_STRING, "@"},
    {oKeyServerOptions, "keyserver-options", OPTF_TYPE_STRING, "@"},
    {oDefaultKeyserverURL, "default-keyserver-url", OPTF_TYPE_STRING, "@"},
    {oHonorHttpProxy, "honor-http-proxy", 0, "@"},
    {oAutoKeyRetrieve, "auto-key-retrieve", 0, "@"},
    {oNoAutoKeyRetrieve, "no-auto-key-retrieve", 0, "@"},
    {oAutoKeyLocate, "auto-key-locate", OPTF_TYPE_STRING, "@"},
    {oNoAutoKeyLocate, "no-auto-key-locate", 0, "@"},
    {oExecPath, "exec-path", OPTF_TYPE_STRING, "@"},
    {oTempDir, "temp-directory", OPTF_TYPE_STRING, "@"},
    {oBatch, "batch", 0, "@"},
    {oNoBatch, "no-batch", 0, "@"},
    {oAnswerYes, "yes", 0, "@"},
    {oAnswerNo, "no", 0, "@"},
    {oInteractive, "interactive", 0, N_("prompt before overwriting")},
    {oNoTTY, "no-tty", 0, "@"},
    {oNoGreeting, "no-greeting", 0, "@"},
    {oQuiet, "quiet", 0, "@"},
    {oVerbose, "verbose", 0, N_("verbose")},
    {oNoVerbose, "no-verbose", 0, "@"},
    {oDryRun, "dry-run", 0, N_("do not make any changes")},
    {oCommandFD, "command-fd", OPTF_TYPE_INT, "@"},
    {oCommandFile, "command-file", OPTF_TYPE_STRING, "@"},
    {oStatusFD, "status-fd", OPTF_TYPE_INT, "@"},
    {oStatusFile, "status-file", OPTF_TYPE_STRING, "@"},
    {oAttributeFD, "attribute-fd", OPTF_TYPE_INT, "@"},
    {oAttributeFile, "attribute-file", OPTF_TYPE_STRING, "@"},
    {oLoggerFD, "logger-fd", OPTF_TYPE_INT, "@"},
    {oLoggerFile, "logger-file", OPTF_TYPE_STRING, "@"},
    {oPassphrase, "passphrase", OPTF_TYPE_STRING, "@"},
    {oPassphraseFD, "passphrase-fd", OPTF_TYPE_INT, "@"},
    {oPassphraseFile, "passphrase-file", OPTF_TYPE_STRING, "@"},
    {oPassphraseRepeat, "passphrase-repeat", OPTF_TYPE_INT, "@"},
    {oExitOnStatusWriteError, "exit-on-status-write-error", 0, "@"},
    {oEnableProgressFilter, "enable-progress-filter", 0, "@"},
    {oEnableSpecialFilenames, "enable-special-filenames", 0, "@"},
    {oCharset, "display-charset", OPTF_TYPE_STRING, "@"},
    {oCharset, "charset", OPTF_TYPE_STRING, "@"},
    {oUtf8Strings, "utf8-strings", 0, "@"},
    {oNoUtf8Strings, "no-utf8-strings", 0, "@"},
    {oDisplay, "display", OPTF_TYPE_STRING, "@"},
    {oTTYname, "ttyname", OPTF_TYPE_STRING, "@"},
    {oTTYtype, "ttytype", OPTF_TYPE_STRING, "@"},
    {oLCctype, "lc-ctype", OPTF_TYPE_STRING, "@"},
    {oLCmessages, "lc-messages", OPTF_TYPE_STRING, "@"},
    {oOptions, "options", OPTF_TYPE_STRING, "@"},
    {oNoOptions, "no-options", 0, "@"},
    {oHomedir, "homedir", OPTF_TYPE_STRING, "@"},
    {oDebug, "debug", OPTF_TYPE_ULONG | OPTF_C_PREFIX, "@"},
    {oDebugAll, "debug-all", 0, "@"},
    {oDebugLevel, "debug-level", 0, "@"},
    {oStrict, "strict", 0, "@"},
    {oNoStrict, "no-strict", 0, "@"},
    {oNoPermissionWarn, "no-permission-warning", 0, "@"},
    {oNoSecmemWarn, "no-secmem-warning", 0, "@"},
    {oRequireSecmem, "require-secmem", 0, "@"},
    {oNoRequireSecmem, "no-require-secmem", 0, "@"},
    {oQuickRandom, "quick-random", 0, "@"},
    {oNoRandomSeedFile, "no-random-seed-file", 0, "@"},
    {oUseAgent, "use-agent", 0, "@"},
    {oNoUseAgent, "no-use-agent", 0, "@"},
    {oOvkAgentInfo, "ovk-agent-info", OPTF_TYPE_STRING, "@"},
    {oRunAsShmCP, "run-as-shm-coprocess", OPTF_TYPE_ULONG, "@"},
    {oSKComments, "sk-comments", 0, "@"},
    {oNoSKComments, "no-sk-comments", 0, "@"},
    {oLimitCardInsertTries, "limit-card-insert-tries", OPTF_TYPE_INT, "@"},
    {oReaderPort, "reader-port", OPTF_TYPE_STRING, "@"},
    {octapiDriver, "ctapi-driver", OPTF_TYPE_STRING, "@"},
    {opcscDriver, "pcsc-driver", OPTF_TYPE_STRING, "@"},
    {oDisableCCID, "disable-ccid", 0, "@"},
    {oHeadingManPage, nullptr, 0,
     N_("@\n(See the man page for a complete listing of all commands and options)\n")},
    {oHeadingExamples, nullptr, 0,
     N_("@\nExamples:\n\n"
        " -se -r Bob [file]          sign and encrypt for user Bob\n"
        " --clearsign [file]         make a clear text signature\n"
        " --detach-sign [file]       make a detached signature\n"
        " --list-keys [names]        show keys\n"
        " --fingerprint [names]      show fingerprints\n")},
    {0, nullptr, 0, nullptr},
};

// Bits of opt.list_options and opt.verify_options.
namespace {
// Subpacket types are 1 to 127.
constexpr int MAX_SUBPACKET_TYPE = 127;
// Receives the text after "show-sig-subpackets=" from the suboption parser, through the pointer in
// list_option_table. parse_list_options resets it before each parse and reads it right after, so
// it carries nothing from one list to the next.
char* show_sig_subpackets_value = nullptr;
}  // namespace

// Bits of opt.list_options. "show-notations" is 0x00C, the union of the standard (0x004) and user
// (0x008) bits, so it turns both on or off together. Some code below writes these bits as numbers:
// 0x100 for --show-keyring, 0xC0 for --verbose and the masks in deprecated_listings. A renumbering
// has to reach those places as well.
const suboption list_option_table[] = {
    {"show-photos", 0x001, nullptr, N_("display photo IDs during key listings")},
    {"show-policy-urls", 0x002, nullptr, N_("show policy URLs during signature listings")},
    {"show-notations", 0x00C, nullptr, N_("show all notations during signature listings")},
    {"show-std-notations", 0x004, nullptr,
     N_("show IETF standard notations during signature listings")},
    {"show-standard-notations", 0x004, nullptr, nullptr},
    {"show-user-notations", 0x008, nullptr,
     N_("show user-supplied notations during signature listings")},
    {"show-keyserver-urls", 0x010, nullptr,
     N_("show preferred keyserver URLs during signature listings")},
    {"show-uid-validity", 0x020, nullptr, N_("show user ID validity during key listings")},
    {"show-unusable-uids", 0x040, nullptr, N_("show revoked and expired user IDs in key listings")},
    {"show-unusable-subkeys", 0x080, nullptr,
     N_("show revoked and expired subkeys in key listings")},
    {"show-keyring", 0x100, nullptr, N_("show the keyring name in key listings")},
    {"show-sig-expire", 0x200, nullptr, N_("show expiration dates during signature listings")},
    {"show-sig-subpackets", LIST_SHOW_SIG_SUBPACKETS, &show_sig_subpackets_value, nullptr},
    {nullptr, 0, nullptr, nullptr},
};

// Bits of opt.verify_options. The values 0x001 to 0x040 mean the same as in list_option_table, but
// from 0x080 on the two tables differ: 0x080 is "pka-lookups" here and "show-unusable-subkeys"
// there, and 0x200 is "show-primary-uid-only" here and "show-sig-expire" there. A mask above 0x040
// therefore must not be applied to both words.
const suboption verify_option_table[] = {
    {"show-photos", 0x001, nullptr, N_("display photo IDs during signature verification")},
    {"show-policy-urls", 0x002, nullptr, N_("show policy URLs during signature verification")},
    {"show-notations", 0x00C, nullptr, N_("show all notations during signature verification")},
    {"show-std-notations", 0x004, nullptr,
     N_("show IETF standard notations during signature verification")},
    {"show-standard-notations", 0x004, nullptr, nullptr},
    {"show-user-notations", 0x008, nullptr,
     N_("show user-supplied notations during signature verification")},
    {"show-keyserver-urls", 0x010, nullptr,
     N_("show preferred keyserver URLs during signature verification")},
    {"show-uid-validity", 0x020, nullptr, N_("show user ID validity during signature verification")},
    {"show-unusable-uids", 0x040, nullptr,
     N_("show revoked and expired user IDs in signature verification")},
    {"show-primary-uid-only", 0x200, nullptr,
     N_("show only the primary user ID in signature verification")},
    {"pka-lookups", 0x080, nullptr, N_("validate signatures with PKA data")},
    {"pka-trust-increase", 0x100, nullptr, N_("elevate the trust of signatures with valid PKA data")},
    {nullptr, 0, nullptr, nullptr},
};

// Merges a newly read command with the one held so far, so "sign" and "encrypt" in either order
// give CMD_SIGN_ENCRYPT, and adding "symmetric" to that gives CMD_SYM_SIGN_ENCRYPT. Repeating a
// command changes nothing.
int set_command(int current, int next) {
  int cmd = 0;
  // The remaining pairs are listed in both orders except CMD_KMODE with aSym, which counts just
  // when CMD_KMODE came first. A clear text signature absorbs a plain "sign", whichever was read
  // first.
  if (!current || current == next)
    cmd = next;
  else if ((current == aEncr && next == aSign) || (current == aSign && next == aEncr))
    cmd = CMD_SIGN_ENCRYPT;
  else if ((current == aSym && next == aSign) || (current == aSign && next == aSym))
    cmd = CMD_SIGN_SYM;
  else if ((current == aSym && next == aEncr) || (current == aEncr && next == aSym))
    cmd = CMD_SYM_ENCRYPT;
  else if (current == CMD_KMODE && next == aSym)
    cmd = CMD_KMODE_C;
  else if ((current == CMD_SIGN_ENCRYPT && next == aSym) ||
           (current == CMD_SIGN_SYM && next == aEncr) ||
           (current == CMD_SYM_ENCRYPT && next == aSign))
    cmd = CMD_SYM_SIGN_ENCRYPT;
  else if ((current == aSign && next == aClearsign) || (current == aClearsign && next == aSign))
    cmd = aClearsign;
  // Zero is both the start value and the mark of a pair that no branch accepts, so a command code
  // must not be 0.
  if (!cmd) log_error(_("conflicting commands\n"));
  return cmd;
}

// Gives the digest preference string for a value of opt.compliance. Values 3 to 6 share the older
// choice; 7, which handle_option sets for --pgp8, falls under the default together with 0 to 2.
const char* default_personal_digest_prefs(int compliance) {
  switch (compliance) {
    case 3:  // RFC 1991
    case 4:  // PGP 2
    case 5:  // PGP 6
    case 6:  // PGP 7
      return "h2";
    default: return "h8";
  }
}

// Encodes an iteration count in the one-byte form of OpenPGP: the low four bits are a mantissa,
// the high four an exponent. The result is the smallest code whose decoded count is not below the
// request, so rounding goes upwards and never weakens the setting, up to the largest code.
unsigned char s2k_count_code(unsigned long count) {
  for (unsigned c = 0; c < 256; c++) {
    // Code 0 decodes to 16 << 6 = 1024 and code 1 to 17 << 6 = 1088, so a request for 1025 gives
    // 1. A request for 65536 gives code 96, as 16 << (6 + 6) is 65536. Decoded values rise with
    // the code (15 gives 1984, 16 gives 2048), which is why the first match is the smallest.
    unsigned long decoded = (16ul + (c & 15)) << ((c >> 4) + 6);
    if (decoded >= count) return static_cast<unsigned char>(c);
  }
  // Reached for requests above 31 << 21 = 65011712, the largest count the byte can express.
  return 255;
}

// Appends a URL to `list` and tells whether its text is acceptable. The entry is appended in both
// cases; the return value lets the caller log the error in words that fit the option.
bool policy_url_add(string_list** list, const char* url) {
  // A leading "!" marks the URL critical. It is cut off before the check and the copy, and
  // survives as flag 1 of the entry.
  int critical = url[0] == '!';
  if (critical) url++;
  // Nothing after the optional "!" is unacceptable. The bytes are read as unsigned because a plain
  // char may be negative for 0x80 and above, and the comparison with 0x7f would then let such
  // bytes pass. Space (0x20) is still accepted.
  bool ok = *url != 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(url); *p; p++)
    if (*p < 0x20 || *p >= 0x7f) ok = false;
  string_list* entry = string_list_append(list, url);
  entry->flags = critical;
  return ok;
}

namespace {

// Group names match without regard to ASCII case, so "Team" and "team" are one group. The result
// stays owned by opt.groups.
group_entry* find_group(const char* name) {
  for (group_entry* g = opt.groups; g; g = g->next)
    if (!ascii_strcasecmp(g->name, name)) return g;
  return nullptr;
}

// Frees one entry with its name and members. The caller must unlink it from opt.groups first, as
// both callers below do, or the list would keep a dangling pointer.
void free_group(group_entry* g) {
  xfree(g->name);
  string_list_free(g->members);
  xfree(g);
}

}  // namespace

// Parses "name = member member". "team = alice bob" gives the group "team" with two members, and a
// second "team=carol" adds to that group instead of replacing it. Without an equals sign the list
// is left alone and false is returned after logging.
bool group_add(const char* text, int utf8_strings) {
  const char* eq = std::strchr(text, '=');
  if (!eq) {
    log_error(_("no = sign found in group definition `%s'\n"), text);
    return false;
  }
  xptr<char> name(xstrdup(text));
  // Ends the copy at the equals sign; the offset is the same in `text` and in its copy. Blanks
  // before the sign are then cut, so "team =" and "team=" name the same group.
  name.get()[eq - text] = 0;
  cut_trailing_ws(name.get(), std::strlen(name.get()));
  group_entry* g = find_group(name.get());
  if (!g) {
    g = xcalloc_array<group_entry>(1);
    // The new entry takes over the name. When the group existed already, `name` keeps its text and
    // frees it on return.
    g->name = name.release();
    g->next = opt.groups;
    opt.groups = g;
  }
  // strsep writes zeros into its input and moves the cursor, so it works on a copy whose start
  // stays with `members` for freeing. The caller's text is not altered.
  xptr<char> members(xstrdup(eq + 1));
  char* cursor = members.get();
  char* tok;
  // strsep returns an empty token between two adjacent separators, as in "alice  bob"; those are
  // skipped so that no member without a name arises. Text like "team=" leaves the group with no
  // new members.
  while ((tok = strsep(&cursor, " \t")))
    if (*tok) string_list_append_utf8(&g->members, tok, utf8_strings);
  return true;
}

// Removes the group of that name, or does nothing when there is none. Members cannot be removed
// singly this way: the whole text, less trailing blanks, is taken as the name.
void group_remove(const char* text) {
  xptr<char> name(xstrdup(text));
  cut_trailing_ws(name.get(), std::strlen(name.get()));
  // `link` points at the pointer that leads to the current entry, either opt.groups or a `next`
  // field, so the first entry needs no special case when it is unlinked.
  for (group_entry** link = &opt.groups; *link; link = &(*link)->next) {
    if (ascii_strcasecmp((*link)->name, name.get())) continue;
    group_entry* g = *link;
    *link = g->next;
    free_group(g);
    // Stopping at the first match is enough, since group_add extends an existing entry and so does
    // not create a second one of the same name. It also keeps the loop from stepping on through
    // the freed entry.
    return;
  }
}

void group_free_all() {
  while (opt.groups) {
    group_entry* g = opt.groups;
    // The head moves on before the entry is freed, because `next` lies inside it. The list ends up
    // null and group_add can start it anew.
    opt.groups = g->next;
    free_group(g);
  }
}

// explicit_bzero is used because a compiler may drop a plain memset of memory that is not read
// again. The length is taken before the bytes go; afterwards the text is empty, so whoever still
// needs the value must have copied it.
void wipe_argument(char* text) { explicit_bzero(text, std::strlen(text)); }

namespace {

// Copies a text into secure memory, terminating zero included. The source keeps its bytes, so
// handle_option follows the copy with forget_secret_argument.
char* secure_copy(const char* text) {
  size_t n = std::strlen(text);
  char* copy = static_cast<char*>(xmalloc_secure(n + 1));
  std::memcpy(copy, text, n + 1);
  return copy;
}

// A descriptor number from an option: above 2 a system handle.
int option_fd(int value, int for_write) { return value > 2 ? osfhandle_to_fd(value, for_write) : value; }

// Opens the file named by one of the "-file" options. Writing truncates an existing file, and a
// new one is readable by its owner alone. The descriptor is closed on exec, so helper programs do
// not inherit it.
int open_option_file_fd(const char* name, bool for_write) {
  int fd = for_write ? open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)
                     : open(name, O_RDONLY | O_CLOEXEC);
  // The failure is logged here and -1 returned. The log file case tests for that value; the other
  // callers pass it on as the channel's descriptor.
  if (fd == -1)
    log_error(for_write ? _("can't create `%s': %s\n") : _("can't open `%s': %s\n"), name,
              system_error_text(errno));
  return fd;
}

// A null `file` means the option came from the command line, where a line number would say
// nothing.
void suboption_error(const char* what, const char* file, unsigned line) {
  if (file)
    log_error(_("%s:%d: invalid %s options\n"), file, static_cast<int>(line), what);
  else
    log_error(_("invalid %s options\n"), what);
}

// The show-sig-subpackets value: the union of the numbers listed so far and
// those of `text`, in descending order; false for a number outside 1..127.
bool rebuild_show_subpackets(const char* text) {
  // Indexed by the subpacket type itself, hence one element more than the highest type; index 0
  // stays unused. As a set it removes duplicates, and reading it from the top gives the descending
  // order.
  bool wanted[MAX_SUBPACKET_TYPE + 1] = {};
  bool ok = true;
  // No text means the option was given without a value and selects the types 1 to 127.
  if (!text) {
    for (int i = 1; i <= MAX_SUBPACKET_TYPE; i++) wanted[i] = true;
  } else {
    // The stored list ends with a zero byte, which cannot be a type. Taking it up first is what
    // makes repeated options add to each other.
    for (unsigned char* p = opt.show_subpackets; p && *p; p++) wanted[*p] = true;
    xptr<char> copy(xstrdup(text));
    char* cursor = copy.get();
    char* tok;
    while ((tok = strsep(&cursor, " ,"))) {
      if (!*tok) continue;
      char* end;
      long n = std::strtol(tok, &end, 10);
      // `*end` catches trailing characters such as in "16x". The scan goes on after a bad number,
      // but the whole text is refused in the end.
      if (*end || n < 1 || n > MAX_SUBPACKET_TYPE) {
        ok = false;
        continue;
      }
      wanted[n] = true;
    }
  }
  // Returns before the old list is touched, so one bad number leaves the earlier selection
  // complete and the good numbers beside it have no effect.
  if (!ok) return false;
  xfree(opt.show_subpackets);
  // Room for the 127 possible types and the ending zero, which the cleared allocation supplies. If
  // 16 and 2 were stored and the new text is "9", the bytes become 16, 9, 2, 0.
  opt.show_subpackets = xcalloc_array<unsigned char>(MAX_SUBPACKET_TYPE + 1);
  int k = 0;
  for (int i = MAX_SUBPACKET_TYPE; i >= 1; i--)
    if (wanted[i]) opt.show_subpackets[k++] = static_cast<unsigned char>(i);
  return true;
}

// Applies a --list-options value. The plain switches go straight into opt.list_options;
// "show-sig-subpackets" needs more than a bit and is moved into opt.show_subpackets here. The
// value is valid just while `text` is being handled, so it is used up before returning.
void parse_list_options(char* text, const char* file, unsigned line) {
  // The parser sets the value for the option and clears it for its negated
  // form; a list without the option leaves the marker.
  static char untouched[] = "";
  show_sig_subpackets_value = untouched;
  if (!parse_suboption_list(text, &opt.list_options, list_option_table, 1)) {
    suboption_error("list", file, line);
    return;
  }
  // The bit serves as the parser's signal that the option was named. It is cleared at once, or the
  // next --list-options without it would look as if it had been given again.
  if (opt.list_options & LIST_SHOW_SIG_SUBPACKETS) {
    opt.list_options &= ~LIST_SHOW_SIG_SUBPACKETS;
    // A null value together with the bit means the option stood without "=", and the helper then
    // selects the whole range.
    if (!rebuild_show_subpackets(show_sig_subpackets_value)) suboption_error("list", file, line);
  } else if (!show_sig_subpackets_value) {
    xfree(opt.show_subpackets);
    opt.show_subpackets = nullptr;
  }
}

// Sets or clears the same mask in the list and verify options. That is correct just for bits with
// one meaning in both tables, that is, up to 0x040.
void set_both_list_bits(uint32_t bits, bool on) {
  if (on) {
    opt.list_options |= bits;
    opt.verify_options |= bits;
  } else {
    opt.list_options &= ~bits;
    opt.verify_options &= ~bits;
  }
}

// Stores a default expiration for signatures or certifications. The text is checked by converting
// it against the current time, but the text is what is kept. An empty or invalid one leaves the
// earlier value in `field`.
void check_expire(const char* text, const char** field) {
  if (!*text) return;
  if (expire_string_to_seconds(current_time(), text) == EXPIRE_INVALID) {
    log_error(_("`%s' is not a valid signature expiration\n"), text);
    return;
  }
  // Compares addresses, not characters: the built-in default is constant text and must not be
  // freed, while an earlier option value came from xstrdup.
  if (*field != DEFAULT_EXPIRE_TEXT) xfree(const_cast<char*>(*field));
  *field = xstrdup(text);
}

// Puts a parsed notation at the head of the list, so the list runs from the last option given to
// the first. Text that notation_from_text rejects adds nothing.
void add_notation(notation** list, const char* text, int utf8) {
  notation* n = notation_from_text(text, utf8);
  if (!n) return;
  n->next = *list;
  *list = n;
}

// Resets the settings that decide the message format to those of strict OpenPGP, or of RFC 2440
// when `openpgp` is false. Options read earlier lose their effect on these fields, and options
// read later can change them again. Algorithm names held in startup_state, such as
// st->cipher_algo, are not touched.
void set_rfc2440(bool openpgp) {
  opt.compliance = openpgp ? 1 : 2;
  // The strict mode switches on both flags. The older one clears the DSA2 flag alone and leaves
  // the cross-certification setting as the user had it.
  if (openpgp)
    opt.flags |= OPT_FLAG_REQUIRE_BACKSIGS | OPT_FLAG_DSA2;
  else
    opt.flags &= ~OPT_FLAG_DSA2;
  opt.rfc2440_text = openpgp ? 0 : 1;
  opt.allow_non_selfsigned_uid = 1;
  opt.allow_freeform_uid = 1;
  opt.pgp2_compat = 0;
  opt.escape_from = openpgp ? 1 : 0;
  opt.force_v3_sigs = 0;
  opt.compress_keys = 0;
  opt.compress_sigs = 0;
  opt.not_dash_escaped = 0;
  // Zero for the three algorithm numbers and -1 for compression drop an earlier choice.
  // Compression needs another value because 0 is itself a valid compression algorithm number in
  // OpenPGP.
  opt.def_cipher_algo = 0;
  opt.def_digest_algo = 0;
  opt.cert_digest_algo = 0;
  opt.compress_algo = -1;
  opt.s2k_mode = 3;
  opt.s2k_digest_algo = 2;
  opt.s2k_cipher_algo = 2;
}

// A secret option value has its secure copy: the bytes of the argument
// vector are overwritten, the parser's copy of a file line is wiped and
// freed.
void forget_secret_argument(char* arg, const char* file) {
  // Wiping comes first because freed memory keeps its bytes. Without a file, `arg` lies in the
  // argument vector, which must not be freed, so there the zeros are the whole job.
  wipe_argument(arg);
  if (file) xfree(arg);
}

// The deprecated listing options and the list and verify options they
// stand for.
struct deprecated_listing {
  // The option code that handle_option received; the lookup key of the table.
  int code;
  // The old spelling, with dashes, for the warning.
  const char* option;
  // The suboption to use instead, "no-" prefix included. It holds for both --list-options and
  // --verify-options.
  const char* replacement;
  // The mask to change. It goes to both option words, so it must have the same meaning in both
  // suboption tables.
  uint32_t bits;
  // Whether the mask is switched on or off, which makes one table serve the options and their
  // "no-" forms.
  bool set;
};

// The masks repeat those of list_option_table: 0x0C for the two notation bits, 0x02 for policy
// URLs and 0x01 for photos. A code added here also needs a case label in handle_option, or the row
// is not reached.
const deprecated_listing deprecated_listings[] = {
    {oShowNotation, "--show-notation", "show-notations", 0x0C, true},
    {oNoShowNotation, "--no-show-notation", "no-show-notations", 0x0C, false},
    {oShowPolicyURL, "--show-policy-url", "show-policy-urls", 0x02, true},
    {oNoShowPolicyURL, "--no-show-policy-url", "no-show-policy-urls", 0x02, false},
    {oShowPhotos, "--show-photos", "show-photos", 0x01, true},
    {oNoShowPhotos, "--no-show-photos", "no-show-photos", 0x01, false},
};

// Carries out a deprecated option after warning about it twice, since its effect is now spread
// over two options. A code without a row does nothing.
void deprecated_listing_option(int code, const char* file, unsigned line) {
  for (const deprecated_listing& d : deprecated_listings) {
    if (d.code != code) continue;
    warn_deprecated_option(file, line, d.option, "--list-options ", d.replacement);
    warn_deprecated_option(file, line, d.option, "--verify-options ", d.replacement);
    set_both_list_bits(d.bits, d.set);
  }
}

// The position is the value stored in opt.keyid_format, so the order must stay. The search in
// handle_option has the count of four written into it.
const char* keyid_format_names[] = {"short", "long", "0xshort", "0xlong"};

}  // namespace

// Applies one parsed option. `file` and `line` tell where it was read and serve the messages; a
// null `file` means the command line, which also decides whether a secret argument may be freed.
// Many cases store `arg` itself and not a copy, so the argument vector and the parser's copies of
// file lines have to outlive `opt` and `st`. Mistakes in a value are logged and reading goes on,
// so one run can report several.
void handle_option(startup_state* st, argparse_state* pargs, const char* file, unsigned line) {
  // The three forms of the value are read up front, but the one that matches the option's type in
  // ovk_options is the one with meaning. An option without an argument must not look at them.
  char* arg = pargs->value.as_str;
  int iarg = pargs->value.as_int;
  unsigned long ularg = pargs->value.as_ulong;
  int code = pargs->opt_code;
  switch (code) {
    // ---- commands ----
    case aDetachSign:
      // A detached signature is a plain "sign" command with a flag beside it, so set_command can
      // still combine or refuse it like any other signature.
      st->detached = 1;
      st->cmd = set_command(st->cmd, aSign);
      break;
    case aEncrFiles:
    case aDecryptFiles:
    case aVerifyFiles:
      // The "-files" commands are the single-file commands plus this flag; --multifile sets the
      // same flag, so "--multifile --verify" and "--verify-files" lead to the same state.
      st->multifile = 1;
      st->cmd = set_command(st->cmd, code == aEncrFiles ? aEncr : code == aDecryptFiles ? aDecrypt : aVerify);
      break;
    // The option has a command value of its own, CMD_KMODE, because set_command tests for that
    // value when "symmetric" follows.
    case aKMode: st->cmd = set_command(st->cmd, CMD_KMODE); break;
    case aKeygen:
    case aEditKey:
    case aDeleteKeys:
    case aDeleteSecretKeys:
    case aDeleteSecretAndPublicKeys:
      // These commands ask for the greeting. --batch and --no-greeting set a separate field, so
      // both wishes are on record whatever the order.
      st->greeting = 1;
      st->cmd = set_command(st->cmd, code);
      break;
    case aListOwnerTrust:
      warn_deprecated_option(file, line, "--list-ownertrust", "--export-ownertrust", "");
      // The old name is turned into the export command before merging, so giving both names is a
      // repetition and not a conflict.
      st->cmd = set_command(st->cmd, aExportOwnerTrust);
      break;
    case aPipeMode:
      warn_deprecated_command("--pipemode");
      st->cmd = set_command(st->cmd, code);
      break;
    case aFingerprint:
      // Not passed through set_command: the option can stand beside a listing command without a
      // conflict, and st->fpr_command records that it was given. The value is a counter, so giving
      // it twice is distinguishable from once.
      opt.fingerprint++;
      st->fpr_command = 1;
      break;
    case aSym: case aSign: case aClearsign: case aEncr: case aStore: case aDecrypt: case aVerify:
    case aListKeys: case aListSigs: case aCheckKeys: case aListSecretKeys: case aSignKey:
    case aLSignKey: case aGenRevoke: case aDesigRevoke: case aExport: case aSendKeys:
    case aRecvKeys: case aSearchKeys: case aRefreshKeys: case aFetchKeys: case aExportSecret:
    case aExportSecretSub: case aImport: case aFastImport: case aCardStatus: case aCardEdit:
    case aChangePIN: case aListConfig: case aOvkConfList: case aOvkConfTest: case aListPackets:
    case aExportOwnerTrust: case aImportOwnerTrust: case aUpdateTrustDB: case aCheckTrustDB:
    case aFixTrustDB: case aListTrustDB: case aDeArmor: case aEnArmor: case aPrintMD:
    case aPrintMDs: case aPrimegen: case aGenRandom: case aRebuildKeydbCaches:
      st->cmd = set_command(st->cmd, code);
      break;

    // ---- output form ----
    case oArmor: opt.armor = 1; opt.no_armor = 0; break;
    // The two fields are set as a pair so that they are not both on. With both at 0, neither
    // option was given, which one field could not express.
    case oNoArmor: opt.no_armor = 1; opt.armor = 0; break;
    case oOutput: opt.outfile = arg; break;
    case oMaxOutput: opt.max_output = ularg; break;
    case oTextmode: opt.textmode = 1; break;
    // The short form stores 2 where the long one stores 1, so the two stay distinguishable
    // although both switch text mode on.
    case oTextmodeShort: opt.textmode = 2; break;
    case oNoTextmode: opt.textmode = 0; break;
    case oSetFilename:
      xfree(opt.set_filename);
      // The name is kept in UTF-8. Whether `arg` is already UTF-8 depends on st->utf8_strings as
      // it stands now, so --utf8-strings acts just on options after it. Both branches give new
      // text, which is why the old value can be freed.
      opt.set_filename = st->utf8_strings ? xstrdup(arg) : native_to_utf8(arg);
      break;
    case oForYourEyesOnly: st->eyes_only = 1; break;
    case oNoForYourEyesOnly: st->eyes_only = 0; break;
    case oUseEmbeddedFilename: opt.flags |= OPT_FLAG_USE_EMBEDDED_FILENAME; break;
    case oNoUseEmbeddedFilename: opt.flags &= ~OPT_FLAG_USE_EMBEDDED_FILENAME; break;
    case oSetFilesize: opt.set_filesize = ularg; break;
    case oNoLiteral: opt.no_literal = 1; break;
    case oNotDashEscaped: opt.not_dash_escaped = 1; break;
    case oEscapeFrom: opt.escape_from = 1; break;
    case oNoEscapeFrom: opt.escape_from = 0; break;
    case oEmitVersion: opt.no_version = 0; break;
    case oNoEmitVersion: opt.no_version = 1; break;
    case oComment:
      // An empty comment adds no entry. The others are kept in the order given.
      if (*arg) string_list_append(&opt.comments, arg);
      break;
    case oDefaultComment:
      // After the warning it does the same as --no-comments: the comments collected so far are
      // dropped, while later --comment options add again.
      warn_deprecated_option(file, line, "--default-comment", "--no-comments", "");
      [[fallthrough]];
    case oNoComments:
      string_list_free(opt.comments);
      opt.comments = nullptr;
      break;
    case oThrowKeyid: opt.throw_keyid = 1; break;
    case oNoThrowKeyid: opt.throw_keyid = 0; break;
    case oMangleDosFilenames: opt.mangle_dos_filenames = 1; break;
    case oNoMangleDosFilenames: opt.mangle_dos_filenames = 0; break;
    case oRFC2440Text: opt.rfc2440_text = 1; break;
    case oNoRFC2440Text: opt.rfc2440_text = 0; break;
    case oMultifile: st->multifile = 1; break;

    // ---- recipients and signers ----
    case oRecipient:
    case oHiddenRecipient:
      // Bit 1 of the flags marks a hidden recipient and bit 0 one that came from an encrypt-to
      // option: 0 and 2 here, 1 and 3 in the next case. The entry is returned by the append, so
      // the flags can be set at once.
      string_list_append_utf8(&st->remusr, arg, st->utf8_strings)->flags = code == oRecipient ? 0 : 2;
      st->explicit_recipient = 1;
      break;
    case oEncryptTo:
    case oHiddenEncryptTo:
      // Goes into the same list as the named recipients but leaves st->explicit_recipient alone,
      // so a standing encrypt-to in the configuration file does not count as the user having named
      // somebody.
      string_list_append_utf8(&st->remusr, arg, st->utf8_strings)->flags = code == oEncryptTo ? 1 : 3;
      break;
    case oLocalUser: string_list_append_utf8(&st->locusr, arg, st->utf8_strings); break;
    case oDefRecipient:
      // An empty name is ignored and an earlier default recipient stays; --no-default-recipient is
      // the way to remove it.
      if (*arg) {
        xfree(opt.def_recipient);
        opt.def_recipient = st->utf8_strings ? xstrdup(arg) : native_to_utf8(arg);
      }
      break;
    case oDefRecipientSelf:
    case oNoDefRecipient:
      xfree(opt.def_recipient);
      opt.def_recipient = nullptr;
      // Both options drop a named default recipient; they differ just in this flag, which the
      // "self" form sets and the "no" form clears.
      opt.def_recipient_self = code == oDefRecipientSelf;
      break;
    case oNoEncryptTo: opt.no_encrypt_to = 1; break;
    case oDefaultKey: opt.def_secret_key = arg; break;
    case oGroup: (void)group_add(arg, st->utf8_strings); break;  // logged as an error
    case oUnGroup: group_remove(arg); break;
    case oNoGroups: group_free_all(); break;
    case oTryAllSecrets: opt.try_all_secrets = 1; break;

    // ---- algorithms ----
    case oCompress:
      // The short option sets the level for both compressors, while --compress-level and
      // --bzip2-compress-level set one each. Read after this one, they can still part the two
      // levels.
      opt.compress_level = iarg;
      opt.bzip2_compress_level = iarg;
      break;
    // The algorithm options here keep the name as given and check nothing, so an unknown name is
    // not reported at this point.
    case oCipherAlgo: st->cipher_algo = arg; break;
    case oDigestAlgo: st->digest_algo = arg; break;
    case oCertDigestAlgo: st->cert_digest_algo = arg; break;
    case oCompressAlgo: {
      // True when the argument is a nonempty run of decimal digits. The test on the first
      // character keeps an empty argument from counting as a number.
      bool digits = *arg != 0;
      for (const char* p = arg; *p; p++) digits &= *p >= '0' && *p <= '9';
      xfree(st->compress_algo);
      // A bare number gets a "Z" in front, so "2" is stored as "Z2", while a name such as "zlib"
      // is stored unchanged. Both are new text, unlike the neighbouring algorithm names, and so
      // the previous value is freed.
      st->compress_algo = digits ? xasprintf("Z%s", arg) : xstrdup(arg);
      break;
    }
    case oCompressLevel: opt.compress_level = iarg; break;
    case oBZ2CompressLevel: opt.bzip2_compress_level = iarg; break;
    case oBZ2DecompressLowmem: opt.bzip2_decompress_lowmem = 1; break;
    case oS2KMode: opt.s2k_mode = iarg; break;
    case oS2KDigest: st->s2k_digest_algo = arg; break;
    case oS2KCipher: st->s2k_cipher_algo = arg; break;
    // The byte code is stored, not the count. A negative number is taken as 0, since the
    // conversion to unsigned would make it huge and select the largest code; 0 gives code 0, or
    // 1024.
    case oS2KCount: opt.s2k_count = s2k_count_code(iarg < 0 ? 0 : static_cast<unsigned long>(iarg)); break;
    case oSimpleSKChecksum: opt.simple_sk_checksum = 1; break;
    case oForceV3Sigs: opt.force_v3_sigs = 1; break;
    case oNoForceV3Sigs: opt.force_v3_sigs = 0; break;
    case oForceV4Certs: opt.force_v4_certs = 1; break;
    case oNoForceV4Certs: opt.force_v4_certs = 0; break;
    case oForceMDC: opt.force_mdc = 1; break;
    case oNoForceMDC: opt.force_mdc = 0; break;
    case oDisableMDC: opt.disable_mdc = 1; break;
    case oNoDisableMDC: opt.disable_mdc = 0; break;
    case oNoMDCWarn: opt.no_mdc_warn = 1; break;
    // Acts on the cipher module at once instead of being recorded in `opt`. The next case does the
    // same for public key algorithms.
    case oDisableCipherAlgo: cipher_disable_algo(cipher_name_to_algo(arg)); break;
    case oDisablePubkeyAlgo: pubkey_disable_algo(pubkey_name_to_algo(arg)); break;
    case oDefaultPreferenceList: opt.def_preference_list = arg; break;
    case oPersonalCipherPreferences: st->pers_cipher_list = arg; break;
    case oPersonalDigestPreferences: st->pers_digest_list = arg; break;
    case oPersonalCompressPreferences: st->pers_compress_list = arg; break;
    case oEnableDSA2: opt.flags |= OPT_FLAG_DSA2; break;
    case oDisableDSA2: opt.flags &= ~OPT_FLAG_DSA2; break;
    case oLoadExtension: register_extension_module(program_invocation_name, arg); break;
    case oCompressKeys: opt.compress_keys = 1; break;
    case oCompressSigs: opt.compress_sigs = 1; break;

    // ---- compliance ----
    case oOrvik: opt.compliance = 0; break;
    // Unlike the PGP modes below, which set the compliance number alone, this one also changes two
    // settings that a later option may set back.
    case oRFC1991:
      opt.compliance = 3;
      opt.force_v4_certs = 0;
      opt.escape_from = 1;
      break;
    case oRFC2440: set_rfc2440(false); break;
    case oOpenPGP: set_rfc2440(true); break;
    case oPGP2: opt.compliance = 4; break;
    case oPGP6: opt.compliance = 5; break;
    case oPGP7: opt.compliance = 6; break;
    case oPGP8: opt.compliance = 7; break;

    // ---- certification ----
    case oDefSigExpire: check_expire(arg, &opt.def_sig_expire); break;
    case oAskSigExpire: opt.ask_sig_expire = 1; break;
    case oNoAskSigExpire: opt.ask_sig_expire = 0; break;
    case oDefCertExpire: check_expire(arg, &opt.def_cert_expire); break;
    case oAskCertExpire: opt.ask_cert_expire = 1; break;
    case oNoAskCertExpire: opt.ask_cert_expire = 0; break;
    case oDefCertLevel: opt.def_cert_level = iarg; break;
    case oMinCertLevel: opt.min_cert_level = iarg; break;
    case oAskCertLevel: opt.ask_cert_level = 1; break;
    case oNoAskCertLevel: opt.ask_cert_level = 0; break;
    case oExpert: opt.expert = 1; break;
    case oNoExpert: opt.expert = 0; break;
    case oSetNotation:
      // The text is parsed once per list, so each list owns its own node; one node could not sit
      // in both lists through its single `next` field. An invalid text is therefore examined
      // twice.
      add_notation(&opt.sig_notations, arg, st->utf8_strings);
      add_notation(&opt.cert_notations, arg, st->utf8_strings);
      break;
    case oSigNotation: add_notation(&opt.sig_notations, arg, st->utf8_strings); break;
    case oCertNotation: add_notation(&opt.cert_notations, arg, st->utf8_strings); break;
    case oSetPolicyURL:
      if (!policy_url_add(&opt.sig_policy_url, arg))
        log_error(_("the given signature policy URL is invalid\n"));
      // The second list has its own check and message, so a bad URL given through the combined
      // option is reported for signatures and for certifications.
      if (!policy_url_add(&opt.cert_policy_url, arg))
        log_error(_("the given certification policy URL is invalid\n"));
      break;
    case oSigPolicyURL:
      if (!policy_url_add(&opt.sig_policy_url, arg))
        log_error(_("the given signature policy URL is invalid\n"));
      break;
    case oCertPolicyURL:
      if (!policy_url_add(&opt.cert_policy_url, arg))
        log_error(_("the given certification policy URL is invalid\n"));
      break;
    case oSigKeyserverURL:
      if (!policy_url_add(&opt.sig_keyserver_url, arg))
        log_error(_("the given preferred keyserver URL is invalid\n"));
      break;
    case oShowNotation:
    case oNoShowNotation:
    case oShowPolicyURL:
    case oNoShowPolicyURL:
    case oShowPhotos:
    case oNoShowPhotos: deprecated_listing_option(code, file, line); break;
    case oPhotoViewer: opt.photo_viewer = arg; break;
    case oAllowNonSelfsignedUID: opt.allow_non_selfsigned_uid = 1; break;
    case oNoAllowNonSelfsignedUID: opt.allow_non_selfsigned_uid = 0; break;
    case oAllowFreeformUID: opt.allow_freeform_uid = 1; break;
    case oNoAllowFreeformUID: opt.allow_freeform_uid = 0; break;
    case oNoSigCreateCheck: opt.no_sig_create_check = 1; break;

    // ---- trust ----
    case oTrustModel:
      // Names are matched without regard to case. An unknown name is logged and the model set
      // before stays in force. The numbers are what the rest of the program compares, so they are
      // not to be renumbered here alone.
      if (!ascii_strcasecmp(arg, "pgp")) opt.trust_model = 1;
      else if (!ascii_strcasecmp(arg, "classic")) opt.trust_model = 0;
      else if (!ascii_strcasecmp(arg, "always")) opt.trust_model = 3;
      else if (!ascii_strcasecmp(arg, "direct")) opt.trust_model = 4;
      else if (!ascii_strcasecmp(arg, "auto")) opt.trust_model = 5;
      else log_error(_("unknown trust model `%s'\n"), arg);
      break;
    case oAlwaysTrust: opt.trust_model = 3; break;
    case oForceOwnertrust: {
      log_info(_("NOTE: %s is not for normal use!\n"), "--force-ownertrust");
      int value = trust_value_from_name(arg);
      if (value == -1) {
        log_error(_("invalid ownertrust `%s'\n"), arg);
        // An unknown name is replaced by 0, so the -1 of the lookup does not get into
        // opt.force_ownertrust.
        value = 0;
      }
      opt.force_ownertrust = value;
      break;
    }
    case oCompletesNeeded: opt.completes_needed = iarg; break;
    case oMarginalsNeeded: opt.marginals_needed = iarg; break;
    case oMaxCertDepth: opt.max_cert_depth = iarg; break;
    case oTrustedKey: trustdb_add_trusted_key_string(arg); break;
    case oTrustDBName: st->trustdb_name = arg; break;
    case oNoExpensiveTrustChecks: opt.no_expensive_trust_checks = 1; break;
    case oAutoCheckTrustDB: opt.no_auto_check_trustdb = 0; break;
    case oNoAutoCheckTrustDB: opt.no_auto_check_trustdb = 1; break;

    // ---- key rings, listings, input checks ----
    case oKeyring: string_list_append(&st->pubrings, arg); break;
    // Joins the same list as --keyring, and the flag on the entry tells the primary one apart. Its
    // place in the list remains the order of the options.
    case oPrimaryKeyring: string_list_append(&st->pubrings, arg)->flags = 2; break;
    case oSecretKeyring: string_list_append(&st->secrings, arg); break;
    case oNoDefKeyring: st->default_keyring = 0; break;
    case oShowKeyring:
      warn_deprecated_option(file, line, "--show-keyring", "--list-options ", "show-keyring");
      // The "show-keyring" bit of list_option_table, set directly because the old option has no
      // list to parse. It affects listings alone; in the verify options the same value has another
      // meaning.
      opt.list_options |= 0x100;
      break;
    case oListOptions: parse_list_options(arg, file, line); break;
    case oVerifyOptions:
      // On failure the message names the kind of list; the parser works on `arg` directly and
      // writes into opt.verify_options, so there is no separate result to take over.
      if (!parse_suboption_list(arg, &opt.verify_options, verify_option_table, 1))
        suboption_error("verify", file, line);
      break;
    case oImportOptions:
      if (!import_options_parse(arg, &opt.import_options, 1)) suboption_error("import", file, line);
      break;
    case oExportOptions:
      if (!export_options_parse(arg, &opt.export_options, 1)) suboption_error("export", file, line);
      break;
    // Holds the separator character itself and not 1, so the field can be tested as a switch and
    // printed as the delimiter.
    case oWithColons: opt.with_colons = ':'; break;
    case oWithKeyData:
      opt.with_key_data = 1;
      // Key data is part of the colon format, so asking for it switches that format on.
      opt.with_colons = ':';
      break;
    case oWithFingerprint:
      opt.with_fingerprint = 1;
      // Raises the same counter as the fingerprint command without setting st->fpr_command, so the
      // option by itself does not pass for a command.
      opt.fingerprint++;
      break;
    case oFastListMode: opt.fast_list_mode = 1; break;
    case oFixedListMode: opt.fixed_list_mode = 1; break;
    case oListOnly: opt.list_only = 1; break;
    case oNoSigCache: opt.no_sig_cache = 1; break;
    case oKeyidFormat: {
      // Ends as the index of the matching name, or as 4 when none matches. "0xshort" gives 2. An
      // unknown format is logged and the old value stays.
      int i = 0;
      while (i < 4 && ascii_strcasecmp(arg, keyid_format_names[i])) i++;
      if (i < 4)
        opt.keyid_format = i;
      else
        log_error(_("unknown keyid-format `%s'\n"), arg);
      break;
    }
    case oSkipVerify: opt.skip_verify = 1; break;
    case oRequireBacksigs: opt.flags |= OPT_FLAG_REQUIRE_BACKSIGS; break;
    case oNoRequireBacksigs: opt.flags &= ~OPT_FLAG_REQUIRE_BACKSIGS; break;
    case oAllowMultisigVerification:
    // The multisig option is an older spelling in effect: both set the same flag, and
    // --no-allow-multiple-messages undoes either.
    case oAllowMultipleMessages: opt.flags |= OPT_FLAG_ALLOW_MULTIPLE_MESSAGES; break;
    case oNoAllowMultipleMessages: opt.flags &= ~OPT_FLAG_ALLOW_MULTIPLE_MESSAGES; break;
    case oIgnoreTimeConflict: opt.ignore_time_conflict = 1; break;
    case oIgnoreValidFrom: opt.ignore_valid_from = 1; break;
    case oIgnoreCrcError: opt.ignore_crc_error = 1; break;
    case oIgnoreMDCError: opt.ignore_mdc_error = 1; break;
    case oShowSessionKey: opt.show_session_key = 1; break;
    case oOverrideSessionKey:
      xfree(opt.override_session_key);
      // The secure copy has to exist before the next line wipes `arg`. The session key then no
      // longer shows in the argument vector, which other processes may be able to read.
      opt.override_session_key = secure_copy(arg);
      forget_secret_argument(arg, file);
      break;
    case oPreservePermissions: opt.preserve_permissions = 1; break;
    case oLockOnce: opt.lock_once = 1; break;
    case oLockMultiple: opt.lock_once = 0; break;
    // Takes effect at once and has no counterpart here: --lock-once and --lock-multiple change
    // another setting and do not turn locking back on.
    case oLockNever: disable_dotlock(); break;
    case oMergeOnly:
      warn_deprecated_option(file, line, "--merge-only", "--import-options ", "merge-only");
      opt.import_options |= 0x10;
      break;

    // ---- keyservers and external programs ----
    case oKeyServer: {
      // The 0 asks for a regular keyserver entry, where --default-keyserver-url passes 1. A null
      // result is logged and the list stays unchanged.
      keyserver_spec* spec = keyserver_spec_parse(arg, 0, file, line);
      if (!spec) {
        log_error(_("could not parse keyserver URL\n"));
        break;
      }
      // Each new server goes to the head of the list, so the one given last comes first.
      spec->next = opt.keyserver;
      opt.keyserver = spec;
      break;
    }
    case oKeyServerOptions:
      if (!keyserver_options_parse(arg)) suboption_error("keyserver", file, line);
      break;
    case oDefaultKeyserverURL: {
      // Parsed as a check alone: the result is freed and opt.def_keyserver_url keeps the text as
      // written.
      keyserver_spec* spec = keyserver_spec_parse(arg, 1, file, line);
      if (!spec)
        log_error(_("could not parse keyserver URL\n"));
      else
        keyserver_spec_free(spec);
      opt.def_keyserver_url = arg;
      break;
    }
    case oHonorHttpProxy:
      warn_deprecated_option(file, line, "--honor-http-proxy", "--keyserver-options ", "http-proxy");
      // The old option is turned into the keyserver option "http-proxy" without a value, appended
      // behind what is already collected.
      string_list_append(&opt.keyserver_other_options, "http-proxy");
      break;
    case oAutoKeyRetrieve:
    case oNoAutoKeyRetrieve:
      warn_deprecated_option(file, line, code == oAutoKeyRetrieve ? "--auto-key-retrieve" : "--no-auto-key-retrieve",
                             "--keyserver-options ",
                             code == oAutoKeyRetrieve ? "auto-key-retrieve" : "no-auto-key-retrieve");
      // The bit is changed directly, in step with the replacement named in the warning. The "u"
      // suffix keeps the complement unsigned.
      if (code == oAutoKeyRetrieve)
        opt.keyserver_options |= 0x08;
      else
        opt.keyserver_options &= ~0x08u;
      break;
    case oAutoKeyLocate:
      if (!getkey_auto_locate_parse(arg)) {
        if (file)
          log_error(_("%s:%d: invalid auto-key-locate list\n"), file, static_cast<int>(line));
        else
          log_error(_("invalid auto-key-locate list\n"));
      }
      break;
    case oNoAutoKeyLocate: getkey_auto_locate_free(); break;
    case oExecPath:
      // set_exec_path returns nonzero on failure. opt.exec_path_set is therefore raised just when
      // the path is really in place.
      if (set_exec_path(arg))
        log_error(_("unable to set exec-path to %s\n"), arg);
      else
        opt.exec_path_set = 1;
      break;
    case oTempDir: opt.temp_dir = arg; break;

    // ---- interaction and channels ----
    case oBatch:
      opt.batch = 1;
      // Batch mode also suppresses the greeting. --no-batch clears opt.batch but leaves this flag
      // set.
      st->no_greeting = 1;
      break;
    case oNoBatch: opt.batch = 0; break;
    case oAnswerYes: opt.answer_yes = 1; break;
    case oAnswerNo: opt.answer_no = 1; break;
    case oInteractive: opt.interactive = 1; break;
    // Acts on the terminal layer at once, so prompts are affected from here on and not after the
    // options have been read.
    case oNoTTY: (void)tty_set_no_terminal(1); break;  // the previous state is not needed
    case oNoGreeting: st->no_greeting = 1; break;
    case oQuiet: opt.quiet = 1; break;
    case oVerbose:
      opt.verbose++;
      // 0xC0 is 0x40 and 0x80 of list_option_table: verbose listings also show revoked and expired
      // user IDs and subkeys. The counter rises with each use, while the bits are the same from
      // the first one on.
      opt.list_options |= 0xC0;
      break;
    case oNoVerbose:
      // Resets the counter to 0 however often --verbose came before. The list bits are a separate
      // setting, cleared through --list-options with the "no-" names.
      opt.verbose = 0;
      opt.list_sigs = 0;
      break;
    case oDryRun: opt.dry_run = 1; break;
    // The second argument is the direction, 0 for reading and 1 for writing. Commands are read;
    // the status, attribute and logger descriptors below are written.
    case oCommandFD: opt.command_fd = option_fd(iarg, 0); break;
    case oCommandFile: opt.command_fd = open_option_file_fd(arg, false); break;
    case oStatusFD: set_status_fd(option_fd(iarg, 1)); break;
    case oStatusFile: set_status_fd(open_option_file_fd(arg, true)); break;
    case oAttributeFD: keylist_open_attribute_fd(option_fd(iarg, 1)); break;
    case oAttributeFile: keylist_open_attribute_fd(open_option_file_fd(arg, true)); break;
    case oLoggerFD: log_set_logfile(nullptr, option_fd(iarg, 1)); break;
    case oLoggerFile: {
      // A socket address, recognised by the nine characters of its prefix, is accepted without
      // effect. Without this test it would be taken for a file name and the open would fail or
      // create a file.
      if (!std::strncmp(arg, "socket://", 9)) break;
      int fd = open_option_file_fd(arg, true);
      // After a failed open the log stays where it was, so the error just logged and those that
      // follow remain visible.
      if (fd != -1) log_set_logfile(nullptr, fd);
      break;
    }
    case oPassphrase:
      // The passphrase must be stored before the next line overwrites the argument; in the other
      // order an empty one would be stored.
      store_static_passphrase(arg);
      forget_secret_argument(arg, file);
      break;
    case oPassphraseFD:
      st->passphrase_fd = option_fd(iarg, 0);
      // A passphrase that comes through a descriptor replaces the agent. A --use-agent read after
      // this option switches the agent on again.
      opt.use_agent = 0;
      break;
    case oPassphraseFile: st->passphrase_fd = open_option_file_fd(arg, false); break;
    case oPassphraseRepeat: opt.passphrase_repeat = iarg; break;
    case oExitOnStatusWriteError: opt.exit_on_status_write_error = 1; break;
    case oEnableProgressFilter: opt.enable_progress_filter = 1; break;
    case oEnableSpecialFilenames: iobuf_enable_special_filenames(1); break;
    case oCharset:
      // A nonzero result means the name is unknown. The selection matters for later options too,
      // since native_to_utf8 converts their text while st->utf8_strings is 0.
      if (select_native_charset(arg)) log_error(_("`%s' is not a valid character set\n"), arg);
      break;
    // Changes how the arguments after it are read: those given before have been converted and
    // stored already.
    case oUtf8Strings: st->utf8_strings = 1; break;
    case oNoUtf8Strings: st->utf8_strings = 0; break;
    case oDisplay: opt.display = arg; break;
    case oTTYname: opt.ttyname = arg; break;
    case oTTYtype: opt.ttytype = arg; break;
    case oLCctype: opt.lc_ctype = arg; break;
    case oLCmessages: opt.lc_messages = arg; break;

    // ---- configuration and diagnostics ----
    case oOptions: break;  // read by main on the command line, ignored in a file
    case oNoOptions: opt.no_options = 1; break;
    // Debug bits add up over several options: 0x10 and then 0x1 give 0x11. There is no option here
    // that clears them.
    case oDebug: opt.debug |= static_cast<uint32_t>(ularg); break;
    case oDebugAll: opt.debug = ~0u; break;
    case oStrict:
    case oNoStrict:
      // One comparison serves both codes, and the logger is told the same value, so `opt` and the
      // logger agree.
      opt.strict = code == oStrict;
      (void)log_set_strict(opt.strict);  // the previous state is not needed
      break;
    case oNoPermissionWarn: opt.no_perm_warn = 1; break;
    // Adds one flag to those already set; writing the flag alone would clear the others.
    case oNoSecmemWarn: secmem_set_flags(secmem_get_flags() | SECMEM_FLAG_NO_WARNING); break;
    case oRequireSecmem: st->require_secmem = 1; break;
    case oNoRequireSecmem: st->require_secmem = 0; break;
    case oQuickRandom: (void)random_set_quick_mode(1); break;  // the previous mode is not needed
    case oNoRandomSeedFile: st->use_random_seed = 0; break;
    case oUseAgent: opt.use_agent = 1; break;
    case oNoUseAgent: opt.use_agent = 0; break;
    case oOvkAgentInfo: opt.agent_info = arg; break;
    // The option is still recognised so that it gets this clear message rather than the parser's
    // complaint about an unknown name.
    case oRunAsShmCP: log_error(_("shared memory coprocessing is not available\n")); break;
    // These options are accepted and do nothing at this point, so existing command lines and
    // configuration files that hold them stay valid.
    case oHomedir:
    case oDebugLevel:
    case oAllowSecretKeyImport:
    case oSKComments:
    case oNoSKComments: break;

    // ---- smartcard ----
    case oLimitCardInsertTries: opt.limit_card_insert_tries = iarg; break;
    // Passed straight to the card code, whereas the driver names below are kept in `opt` as
    // pointers to the argument.
    case oReaderPort: card_set_reader_port(arg); break;
    case octapiDriver: opt.ctapi_driver = arg; break;
    case opcscDriver: opt.pcsc_driver = arg; break;
    case oDisableCCID: opt.disable_ccid = 1; break;

    // Codes without a case arrive here, which includes a row newly added to ovk_options whose case
    // was forgotten: it would be treated as a parse error. The mode is 1 for a configuration file
    // and 2 for the command line.
    default:
      // An error code of the parser: reported by its next call.
      pargs->error_mode = file ? 1 : 2;
      break;
  }
}

}  // namespace ovk
