-- wrk: requests spread over every API route of the web console.
local paths = {
  "/api/status", "/api/history?limit=50", "/api/history?type=image&limit=10",
  "/api/logs?limit=200", "/api/logs?level=WARN&limit=20", "/", "/favicon.ico",
  "/api/archive/list?path=../../etc", "/api/archive/file", "/api/archive/download?path=2025/01/01/a.md",
  "/api/nope",
}
local i = 0
request = function()
  i = i + 1
  return wrk.format("GET", paths[(i % #paths) + 1])
end
