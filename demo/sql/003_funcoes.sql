CREATE OR REPLACE FUNCTION preco_com_desconto(p numeric, pct numeric) RETURNS numeric AS $$
BEGIN
  -- o ponto e vírgula aqui dentro não encerra o comando
  RETURN round(p * (1 - pct / 100), 2);
END;
$$ LANGUAGE plpgsql;

CREATE TABLE IF NOT EXISTS atualizacao_log (
  executado_em timestamptz NOT NULL DEFAULT now(),
  observacao text
);
INSERT INTO atualizacao_log (observacao) VALUES ('Scripts de demonstração aplicados');
