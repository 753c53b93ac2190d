#include "protocol_types/custom_requests/providers.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol_types/custom_requests/golden.hpp"
#include "protocol_types/custom_requests/log_form.hpp"

namespace nuvex::protocol_types {
namespace {

using base::Json;
using golden::refusal;
using golden::round_trip;
using golden::written;

TEST(ProviderRecords, RequestsReadAndWriteInTableOrder) {
  struct Case {
    std::string (*run)(std::string_view);
    const char* in;
    const char* out;
  };
  const std::vector<Case> cases = {
      {round_trip<ListProvidersRequest>, R"({})", R"({"providerIds":[]})"},
      {round_trip<ListProvidersRequest>, R"({"foo":1,"providerIds":["a","b"]})", R"({"providerIds":["a","b"]})"},
      {round_trip<ProviderConfigStatusRequest>, R"({})", R"({"providerIds":[]})"},
      {round_trip<RefreshProviderInventoryRequest>, R"({})", R"({"providerIds":[]})"},
      {round_trip<ProviderCatalogListRequest>, R"({"format":null})", R"({})"},
      {round_trip<ProviderCatalogListRequest>, R"({"format":"openai"})", R"({"format":"openai"})"},
      {round_trip<ProviderConfigReadRequest>, R"(["openai"])", R"({"providerId":"openai"})"},
      {round_trip<ProviderConfigSaveRequest>, R"({"fields":[],"providerId":"p"})", R"({"providerId":"p","fields":[]})"},
      {round_trip<ProviderConfigSaveRequest>, R"({"providerId":"p","fields":[{"value":"v","key":"HOST"}]})",
       R"({"providerId":"p","fields":[{"key":"HOST","value":"v"}]})"},
      {round_trip<ProviderSecretsListRequest>, R"({"anything":true})", R"({})"},
      {round_trip<ProviderSetupCatalogListRequest>, R"([])", R"({})"},
      {round_trip<ProviderSecretDeleteRequest>, R"({"id":"s1"})", R"({"id":"s1"})"},
      {round_trip<CanonicalModelInfoRequest>, R"({"model":"m","provider":"p"})", R"({"provider":"p","model":"m"})"},
      {round_trip<CanonicalModelInfoRequest>, R"(["p","m"])", R"({"provider":"p","model":"m"})"},
      // The upsert keys stand beside "toolshim"; unknown keys are dropped,
      // missing lists and maps read as empty.
      {round_trip<CustomProviderCreateRequest>,
       R"({"engine":"openai","displayName":"Mine","apiUrl":"http://h","requiresAuth":false,"toolshim":true,"x":1})",
       R"({"toolshim":true,"engine":"openai","displayName":"Mine","apiUrl":"http://h","models":[],"headers":{},)"
       R"("requiresAuth":false})"},
      {round_trip<CustomProviderUpdateRequest>,
       R"({"providerId":"custom_a","toolshim":false,"engine":"anthropic","displayName":"A","apiUrl":"u",)"
       R"("apiKey":"sk","models":["m1"],"supportsStreaming":true,"headers":{"X-A":"1"},"requiresAuth":true,)"
       R"("catalogProviderId":"c","basePath":"v1","preservesThinking":false})",
       R"({"providerId":"custom_a","toolshim":false,"engine":"anthropic","displayName":"A","apiUrl":"u",)"
       R"("apiKey":"sk","models":["m1"],"supportsStreaming":true,"headers":{"X-A":"1"},"requiresAuth":true,)"
       R"("catalogProviderId":"c","basePath":"v1","preservesThinking":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(c.in), c.out) << c.in;
}

TEST(ProviderRecords, MalformedRequestsAreRefusedWithTheReadersText) {
  struct Case {
    std::string (*run)(std::string_view);
    const char* in;
    const char* error;
  };
  const std::vector<Case> cases = {
      {refusal<ListProvidersRequest>, R"({"providerIds":null})", "invalid type: null, expected a sequence"},
      {refusal<ProviderConfigStatusRequest>, R"({"providerIds":null})", "invalid type: null, expected a sequence"},
      {refusal<RefreshProviderInventoryRequest>, R"({"providerIds":null})", "invalid type: null, expected a sequence"},
      {refusal<ProviderConfigSaveRequest>, R"({"providerId":"p"})", "missing field `fields`"},
      {refusal<ProviderConfigSaveRequest>, R"({"providerId":"p","fields":[{"key":"k"}]})", "missing field `value`"},
      {refusal<ProviderCatalogTemplateRequest>, R"("x")",
       R"(invalid type: string "x", expected struct ProviderCatalogTemplateRequest)"},
      {refusal<ProviderSecretsListRequest>, R"(null)",
       "invalid type: null, expected struct ProviderSecretsListRequest"},
      {refusal<CanonicalModelInfoRequest>, R"(["p"])",
       "invalid length 1, expected struct CanonicalModelInfoRequest with 2 elements"},
      {refusal<ProviderReadinessCheckRequest>, R"({"providerId":3})", "invalid type: integer `3`, expected a string"},
      // Their upsert keys share the object, so only the object form is taken.
      {refusal<CustomProviderCreateRequest>, R"([true,"openai","n","u",null,[],null,{},false])",
       "invalid type: sequence, expected struct CustomProviderCreateRequest"},
      {refusal<CustomProviderUpdateRequest>, R"([])",
       "invalid type: sequence, expected struct CustomProviderUpdateRequest"},
      {refusal<CustomProviderCreateRequest>, R"({"engine":"e","displayName":"d","apiUrl":"u","requiresAuth":true})",
       "missing field `toolshim`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(c.in), c.error) << c.in;

  for (const char* key : {"engine", "displayName", "apiUrl", "requiresAuth"}) {
    Json full = Json::parse(R"({"toolshim":true,"engine":"e","displayName":"d","apiUrl":"u","requiresAuth":true})");
    full.erase(key);
    EXPECT_EQ(refusal<CustomProviderCreateRequest>(full.dump()), std::string("missing field `") + key + "`");
  }
}

TEST(ProviderRecords, ResponsesWriteAbsentValuesAsTheirTablesSay) {
  EXPECT_EQ(written(ProviderConfigKey{.name = "API_KEY", .required = true, .secret = true}),
            R"({"name":"API_KEY","required":true,"secret":true,"default":null,"oauthFlow":false,)"
            R"("deviceCodeFlow":false,"primary":false})");
  EXPECT_EQ(written(ProviderSetupFieldDto{.key = "k", .label = "K"}),
            R"({"key":"k","label":"K","secret":false,"required":false})");
  EXPECT_EQ(written(ProviderSetupFieldDto{.key = "k", .label = "K", .placeholder = "p", .default_value = "d"}),
            R"({"key":"k","label":"K","secret":false,"required":false,"placeholder":"p","defaultValue":"d"})");
  EXPECT_EQ(written(CanonicalModelInfoResponse{}), "{}");
  EXPECT_EQ(written(ProviderInventoryModelDto{.id = "m", .name = "M"}), R"({"id":"m","name":"M","recommended":false})");
  EXPECT_EQ(written(ProviderConfigFieldValueDto{.key = "k"}),
            R"({"key":"k","value":null,"isSet":false,"isSecret":false,"required":false})");
  EXPECT_EQ(written(ProviderReadinessCheckResponse{.provider_id = "p", .ready = true}),
            R"({"providerId":"p","ready":true})");
}

TEST(ProviderRecords, NestedResponsesKeepTheirKeyOrder) {
  const char* entry =
      R"({"entries":[{"providerId":"openai","providerName":"OpenAI","description":"d","defaultModel":"gpt",)"
      R"("configured":true,"available":true,"providerType":"Preferred","acp":false,"visibleInSetup":true,)"
      R"("deprecated":true,"replacement":"other","configKeys":[{"name":"K","required":true,"secret":true,)"
      R"("default":"x","oauthFlow":false,"deviceCodeFlow":false,"primary":true}],"setupSteps":["one"],)"
      R"("supportsRefresh":true,"refreshing":false,"models":[{"id":"m","name":"M","family":"f",)"
      R"("contextLimit":128000,"reasoning":true,"recommended":true}],"lastUpdatedAt":"2026-01-01T00:00:00Z",)"
      R"("lastRefreshAttemptAt":"2026-01-02T00:00:00Z","lastRefreshError":"boom","stale":false}]})";
  EXPECT_EQ(round_trip<ListProvidersResponse>(entry), entry);

  const char* templ =
      R"({"template":{"providerId":"p","name":"P","format":"openai","apiUrl":"u","models":[{"id":"m","name":"M",)"
      R"("contextLimit":8192,"capabilities":{"toolCall":true,"reasoning":false,"attachment":true,)"
      R"("temperature":false},"deprecated":false}],"supportsStreaming":true,"envVar":"P_KEY","docUrl":"d"}})";
  EXPECT_EQ(round_trip<ProviderCatalogTemplateResponse>(templ), templ);

  const char* catalog =
      R"({"providers":[{"providerId":"p","name":"P","format":"f","apiUrl":"u","modelCount":3,"docUrl":"d",)"
      R"("envVar":"E"}]})";
  EXPECT_EQ(round_trip<ProviderCatalogListResponse>(catalog), catalog);

  const char* setup =
      R"({"providers":[{"providerId":"p","name":"P","category":"model","acp":false,"description":"d",)"
      R"("setupMethod":"host_with_oauth_fallback","nativeConnectQuery":"q","fields":[],"binaryName":"b",)"
      R"("docUrl":"u","group":"additional","showOnlyWhenInstalled":true,"aliases":["a"],"supportsInstall":false,)"
      R"("supportsAuth":true,"supportsAuthStatus":false}]})";
  EXPECT_EQ(round_trip<ProviderSetupCatalogListResponse>(setup), setup);

  const char* secrets =
      R"({"secrets":[{"id":"s","provider":"p","providerDisplayName":"P","name":"n","storage":"provider_cache",)"
      R"("expiresAt":"t","status":"expired","configured":true,"hasSecret":true,"canDelete":true,)"
      R"("canConfigure":false,"configureProvider":"q"}]})";
  EXPECT_EQ(round_trip<ProviderSecretsListResponse>(secrets), secrets);

  const char* change = R"({"status":{"providerId":"p","isConfigured":true},"refresh":{"started":["p"],)"
                       R"("skipped":[{"providerId":"q","reason":"does_not_support_refresh"},)"
                       R"({"providerId":"r","reason":"already_refreshing"}]}})";
  EXPECT_EQ(round_trip<ProviderConfigChangeResponse>(change), change);

  const char* custom =
      R"({"provider":{"providerId":"custom_x","engine":"openai","displayName":"X","apiUrl":"u","models":["m"],)"
      R"("headers":{},"requiresAuth":true,"toolshim":false,"apiKeyEnv":"CUSTOM_X_API_KEY","apiKeySet":true,)"
      R"("preservesThinking":false},"editable":true,"status":{"providerId":"custom_x","isConfigured":true}})";
  EXPECT_EQ(round_trip<CustomProviderReadResponse>(custom), custom);

  const char* canonical =
      R"({"modelInfo":{"provider":"p","model":"m","contextLimit":200000,"maxOutputTokens":8192,"reasoning":true,)"
      R"("inputTokenCost":3e-06,"outputTokenCost":1.5e-05,"currency":"USD"}})";
  EXPECT_EQ(round_trip<CanonicalModelInfoResponse>(canonical), canonical);
}

TEST(ProviderRecords, EveryChoiceIsWrittenByItsName) {
  std::vector<std::string> methods;
  for (auto m :
       {ProviderSetupMethodDto::None, ProviderSetupMethodDto::SingleApiKey, ProviderSetupMethodDto::ConfigFields,
        ProviderSetupMethodDto::HostWithOauthFallback, ProviderSetupMethodDto::OauthBrowser,
        ProviderSetupMethodDto::OauthDeviceCode, ProviderSetupMethodDto::CloudCredentials,
        ProviderSetupMethodDto::Local, ProviderSetupMethodDto::CliAuth}) {
    methods.push_back(base::to_json_value(m).get<std::string>());
  }
  EXPECT_EQ(methods,
            (std::vector<std::string>{"none", "single_api_key", "config_fields", "host_with_oauth_fallback",
                                      "oauth_browser", "oauth_device_code", "cloud_credentials", "local", "cli_auth"}));
  EXPECT_EQ(base::to_json_value(RefreshProviderInventorySkipReasonDto::UnknownProvider), "unknown_provider");
  EXPECT_EQ(base::to_json_value(RefreshProviderInventorySkipReasonDto::NotConfigured), "not_configured");
  EXPECT_EQ(base::to_json_value(ProviderSecretStorageDto::SecretStore), "secret_store");
  EXPECT_EQ(base::to_json_value(ProviderSecretStatusDto::Valid), "valid");
  EXPECT_EQ(base::to_json_value(ProviderSecretStatusDto::Unknown), "unknown");
  EXPECT_EQ(base::to_json_value(ProviderSetupCategoryDto::Agent), "agent");
  EXPECT_EQ(base::to_json_value(ProviderSetupGroupDto::Default), "default");
  EXPECT_EQ(refusal<RefreshProviderInventorySkipDto>(R"({"providerId":"p","reason":"gone"})"),
            "unknown variant `gone`, expected one of `unknown_provider`, `not_configured`, "
            "`does_not_support_refresh`, `already_refreshing`");
}

TEST(ProviderRecords, LogFormsHideCredentials) {
  auto create = base::read_json_text<CustomProviderCreateRequest>(
      R"({"toolshim":false,"engine":"openai","displayName":"X","apiUrl":"u","apiKey":"sk-live","requiresAuth":true,)"
      R"("headers":{"Authorization":"Bearer t","Cookie":"c","X-Api-Key":"k","x-auth-token":"t","X-Client-Secret":"s",)"
      R"("X-Trace":"visible"}})");
  ASSERT_TRUE(create) << create.error().full_message();
  const std::string log = base::to_compact(to_log_json(*create));
  EXPECT_EQ(log, R"({"toolshim":false,"engine":"openai","displayName":"X","apiUrl":"u","apiKey":"***","models":[],)"
                 R"("headers":{"Authorization":"***","Cookie":"***","X-Api-Key":"***","X-Client-Secret":"***",)"
                 R"("X-Trace":"visible","x-auth-token":"***"},"requiresAuth":true})");
  // The record itself is untouched.
  EXPECT_EQ(create->provider.api_key, "sk-live");

  CustomProviderUpdateRequest update{.provider_id = "custom_x"};
  EXPECT_EQ(base::to_compact(to_log_json(update)).find("apiKey"), std::string::npos);
  update.provider.api_key = "sk";
  EXPECT_NE(base::to_compact(to_log_json(update)).find(R"("apiKey":"***")"), std::string::npos);

  // Provider settings are saved as name/value pairs; the names tell which
  // hold a credential.
  ProviderConfigSaveRequest save{.provider_id = "openai",
                                 .fields = {{"OPENAI_API_KEY", "sk-1"}, {"OPENAI_HOST", "https://h"}}};
  EXPECT_EQ(base::to_compact(to_log_json(save)),
            R"({"providerId":"openai","fields":[{"key":"OPENAI_API_KEY","value":"***"},)"
            R"({"key":"OPENAI_HOST","value":"https://h"}]})");
}

}  // namespace
}  // namespace nuvex::protocol_types
