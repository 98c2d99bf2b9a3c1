-- Registro da empresa: lido pela atualização do programa (local_executavel).
CREATE TABLE IF NOT EXISTS empresa (
  cod_empresa serial PRIMARY KEY,
  caixa integer, loja integer, ecf integer,
  serie varchar(20), fantasia varchar(50), razao_social varchar(50), cnpj varchar(18),
  inscricao_estadual varchar(15), telefone varchar(15), endereco varchar(50),
  bairro varchar(30), cidade varchar(30), estado varchar(2), cep varchar(9),
  inscricao_municipal varchar(15), p001 varchar(48), p002 varchar(48), p003 varchar(48),
  id_caixa integer, id_caixa_erp integer, pis numeric(12,2), cofins numeric(12,2),
  cliente_coringa integer, cliente_consumidor integer, coo_inicial integer, coo_final integer,
  gt_inicial numeric(18,2), gt_final numeric(18,2), code varchar(32), ibge varchar(10),
  nfce varchar(9), hash varchar(32), numero varchar(10), cfop_avista integer,
  cfop_tributado_interno integer, cfop_tributado_externo integer, cfop_subst_interno integer,
  cfop_subst_externo integer, cfop_naoincidencia_interno integer,
  cfop_naoincidencia_externo integer, cfop_isento_interno integer, cfop_isento_externo integer,
  id_caixa_sangria integer, cpf varchar(14), codigo_seguranca_fichas varchar(255),
  representante_legal varchar(100), caminho_winrar varchar(150), local_executavel varchar(100)
);

-- local_executavel: o caminho do Bravelo.exe sem a extensão. A atualização do programa
-- baixa em <local_executavel>\Update\ (a pasta precisa existir) e prepara <local_executavel>.tmp.
INSERT INTO empresa (caixa, loja, fantasia, razao_social, cidade, estado, local_executavel)
SELECT 1, 1, 'Loja Demonstração', 'Loja Demonstração Ltda', 'São Paulo', 'SP',
       'C:\Bravelo\Bravelo'
WHERE NOT EXISTS (SELECT 1 FROM empresa);
