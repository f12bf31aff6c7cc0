// The option vocabulary of ovk: the option table that the parser reads for
// the command line and the configuration file, the command codes, and what
// each option does to `opt` and to the start-up state while the options
// are read.
#pragma once

#include <cstdint>

#include "runtime/argparse.h"
#include "runtime/strgutil.h"

namespace ovk {

// Command codes that no option carries: combinations and the -k forms.
inline constexpr int CMD_SYM_ENCRYPT = 507;
inline constexpr int CMD_SIGN_ENCRYPT = 512;
inline constexpr int CMD_SYM_SIGN_ENCRYPT = 513;
inline constexpr int CMD_SIGN_SYM = 514;
inline constexpr int CMD_KMODE = 525;
inline constexpr int CMD_KMODE_C = 526;

// Option codes: the character for options with a one-letter form, else a
// number from 600 up (clear of the heading codes 300 to 303 and of the
// combined command codes).
enum option_code : int {
  aSign = 's', aDetachSign = 'b', aEncr = 'e', aSym = 'c', aDecrypt = 'd', aListSecretKeys = 'K',
  aKMode = 'k', oArmor = 'a', oRecipient = 'r', oHiddenRecipient = 'R', oLocalUser = 'u',
  oCompress = 'z', oTextmodeShort = 't', oOutput = 'o', oVerbose = 'v', oQuiet = 'q',
  oDryRun = 'n', oInteractive = 'i', oSetNotation = 'N',

  oHeadingCommands = 300, oHeadingOptions = 301, oHeadingManPage = 302, oHeadingExamples = 303,

  aNull = 600,
  aClearsign, aEncrFiles, aStore, aDecryptFiles, aVerify, aVerifyFiles, aListKeys, aListSigs,
  aCheckKeys, aFingerprint, aKeygen, aDeleteKeys, aDeleteSecretKeys, aDeleteSecretAndPublicKeys,
  aSignKey, aLSignKey, aEditKey, aGenRevoke, aDesigRevoke, aExport, aSendKeys, aRecvKeys,
  aSearchKeys, aRefreshKeys, aFetchKeys, aExportSecret, aExportSecretSub, aImport, aFastImport,
  aCardStatus, aCardEdit, aChangePIN, aListConfig, aOvkConfList, aOvkConfTest, aListPackets,
  aExportOwnerTrust, aImportOwnerTrust, aListOwnerTrust, aUpdateTrustDB, aCheckTrustDB,
  aFixTrustDB, aListTrustDB, aDeArmor, aEnArmor, aPrintMD, aPrintMDs, aPrimegen, aGenRandom,
  aPipeMode, aRebuildKeydbCaches,

  oNoArmor, oMaxOutput, oTextmode, oNoTextmode, oSetFilename, oForYourEyesOnly,
  oNoForYourEyesOnly, oUseEmbeddedFilename, oNoUseEmbeddedFilename, oSetFilesize, oNoLiteral,
  oNotDashEscaped, oEscapeFrom, oNoEscapeFrom, oEmitVersion, oNoEmitVersion, oComment,
  oDefaultComment, oNoComments, oThrowKeyid, oNoThrowKeyid, oMangleDosFilenames,
  oNoMangleDosFilenames, oRFC2440Text, oNoRFC2440Text, oMultifile,

  oDefRecipient, oDefRecipientSelf, oNoDefRecipient, oEncryptTo, oHiddenEncryptTo, oNoEncryptTo,
  oDefaultKey, oGroup, oUnGroup, oNoGroups, oTryAllSecrets,

  oCipherAlgo, oDigestAlgo, oCertDigestAlgo, oCompressAlgo, oCompressLevel, oBZ2CompressLevel,
  oBZ2DecompressLowmem, oS2KMode, oS2KDigest, oS2KCipher, oS2KCount, oSimpleSKChecksum,
  oForceV3Sigs, oNoForceV3Sigs, oForceV4Certs, oNoForceV4Certs, oForceMDC, oNoForceMDC,
  oDisableMDC, oNoDisableMDC, oNoMDCWarn, oDisableCipherAlgo, oDisablePubkeyAlgo,
  oDefaultPreferenceList, oPersonalCipherPreferences, oPersonalDigestPreferences,
  oPersonalCompressPreferences, oEnableDSA2, oDisableDSA2, oLoadExtension, oCompressKeys,
  oCompressSigs,

  oOrvik, oRFC1991, oRFC2440, oOpenPGP, oPGP2, oPGP6, oPGP7, oPGP8,

  oDefSigExpire, oAskSigExpire, oNoAskSigExpire, oDefCertExpire, oAskCertExpire,
  oNoAskCertExpire, oDefCertLevel, oMinCertLevel, oAskCertLevel, oNoAskCertLevel, oExpert,
  oNoExpert, oSigNotation, oCertNotation, oSetPolicyURL, oSigPolicyURL, oCertPolicyURL,
  oSigKeyserverURL, oShowNotation, oNoShowNotation, oShowPolicyURL, oNoShowPolicyURL,
  oShowPhotos, oNoShowPhotos, oPhotoViewer, oAllowNonSelfsignedUID, oNoAllowNonSelfsignedUID,
  oAllowFreeformUID, oNoAllowFreeformUID, oNoSigCreateCheck,

  oTrustModel, oAlwaysTrust, oForceOwnertrust, oCompletesNeeded, oMarginalsNeeded,
  oMaxCertDepth, oTrustedKey, oTrustDBName, oNoExpensiveTrustChecks, oAutoCheckTrustDB,
  oNoAutoCheckTrustDB,

  oKeyring, oPrimaryKeyring, oSecretKeyring, oNoDefKeyring, oShowKeyring, oListOptions,
  oVerifyOptions, oImportOptions, oExportOptions, oWithColons, oWithKeyData, oWithFingerprint,
  oFastListMode, oFixedListMode, oListOnly, oNoSigCache, oKeyidFormat, oSkipVerify,
  oRequireBacksigs, oNoRequireBacksigs, oAllowMultisigVerification, oAllowMultipleMessages,
  oNoAllowMultipleMessages, oIgnoreTimeConflict, oIgnoreValidFrom, oIgnoreCrcError,
  oIgnoreMDCError, oShowSessionKey, oOverrideSessionKey, oPreservePermissions, oLockOnce,
  oLockMultiple, oLockNever, oMergeOnly, oAllowSecretKeyImport,

  oKeyServer, oKeyServerOptions, oDefaultKeyserverURL, oHonorHttpProxy, oAutoKeyRetrieve,
  oNoAutoKeyRetrieve, oAutoKeyLocate, oNoAutoKeyLocate, oExecPath, oTempDir,

  oBatch, oNoBatch, oAnswerYes, oAnswerNo, oNoTTY, oNoGreeting, oNoVerbose, oCommandFD,
  oCommandFile, oStatusFD, oStatusFile, oAttributeFD, oAttributeFile, oLoggerFD, oLoggerFile,
  oPassphrase, oPassphraseFD, oPassphraseFile, oPassphraseRepeat, oExitOnStatusWriteError,
  oEnableProgressFilter, oEnableSpecialFilenames, oCharset, oUtf8Strings, oNoUtf8Strings,
  oDisplay, oTTYname, oTTYtype, oLCctype, oLCmessages,

  oOptions, oNoOptions, oHomedir, oDebug, oDebugAll, oDebugLevel, oStrict, oNoStrict,
  oNoPermissionWarn, oNoSecmemWarn, oRequireSecmem, oNoRequireSecmem, oQuickRandom,
  oNoRandomSeedFile, oUseAgent, oNoUseAgent, oOvkAgentInfo, oRunAsShmCP, oSKComments,
  oNoSKComments,

  oLimitCardInsertTries, oReaderPort, octapiDriver, opcscDriver, oDisableCCID,
};

// The option table (ends with an all-zero entry).
extern const argparse_option ovk_options[];

// The list-options and verify-options sub-option names.
struct suboption;
extern const suboption list_option_table[];
extern const suboption verify_option_table[];

// What main keeps while the options are read; discarded before the exit.
struct startup_state {
  int cmd = 0;  // the command code, 0 for none
  string_list* remusr = nullptr;  // recipients; flags 1 encrypt-to, 2 hidden
  int explicit_recipient = 0;
  string_list* locusr = nullptr;  // signers
  string_list* pubrings = nullptr;  // flags 2: primary
  string_list* secrings = nullptr;
  int default_keyring = 1;
  const char* cipher_algo = nullptr;
  const char* digest_algo = nullptr;
  const char* cert_digest_algo = nullptr;
  char* compress_algo = nullptr;  // owned
  const char* s2k_cipher_algo = nullptr;
  const char* s2k_digest_algo = nullptr;
  const char* pers_cipher_list = nullptr;
  const char* pers_digest_list = nullptr;  // nullptr: the mode's default
  const char* pers_compress_list = nullptr;
  int passphrase_fd = -1;
  const char* trustdb_name = nullptr;
  int detached = 0;
  int multifile = 0;
  int fpr_command = 0;
  int greeting = 0;
  int no_greeting = 0;
  int require_secmem = 0;
  int eyes_only = 0;
  int use_random_seed = 1;
  int utf8_strings = 0;
  // Set while the configuration file is read: the --options given on the
  // command line to read next.
  char* next_options_file = nullptr;
};

// Records command option `next` into the command code `current`: the new
// code, or 0 after logging "conflicting commands" (the caller ends the
// run with code 2).
int set_command(int current, int next);

// The personal digest preferences when none are given: SHA-256, except in
// the RFC 1991 and PGP 2, 6 and 7 modes, whose peers know only SHA-1.
const char* default_personal_digest_prefs(int compliance);

// The coded S2K count (0 to 255) for at least `count` bytes.
unsigned char s2k_count_code(unsigned long count);

// Adds a policy or keyserver URL ("!" in front: critical); false when the
// rest is empty or not plain printable ASCII. The entry is added either way.
bool policy_url_add(string_list** list, const char* url);

// Group definitions: "name=member member ..."; false without "=".
bool group_add(const char* text, int utf8_strings);
void group_remove(const char* name);
void group_free_all();

// Carries out option `code` of the second pass with the parser's value in
// `pargs`; `file` and `line` name the configuration file line (file NULL
// on the command line). Errors are logged.
void handle_option(startup_state* st, argparse_state* pargs, const char* file, unsigned line);

// Overwrites the bytes of a secret argument with zeros in place, so that
// the process listing and memory dumps no longer show it.
void wipe_argument(char* text);

}  // namespace ovk
